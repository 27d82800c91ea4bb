// An insertion-ordered map with text keys: field tables, option records and
// the field storage of objects all keep the order in which keys were first set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core {

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& o) : entries_(o.entries_), index_(o.index_), version_(o.version_) {}
  OrderedMap(OrderedMap&& o) noexcept
      : entries_(std::move(o.entries_)), index_(std::move(o.index_)), version_(o.version_) {
    ++o.version_;
  }
  // An assigned map takes a version above both its own and the source's, so that the
  // version of a map never returns to a value it held before.
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) {
      entries_ = o.entries_;
      index_ = o.index_;
      version_ = std::max(version_, o.version_) + 1;
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&& o) noexcept {
    if (this != &o) {
      entries_ = std::move(o.entries_);
      index_ = std::move(o.index_);
      version_ = std::max(version_, o.version_) + 1;
      ++o.version_;
    }
    return *this;
  }

  // Grows at every operation that may change the map or hand out mutable access to its
  // values (set, operator[], erase, clear, the non-const find and iterators), and at every
  // assignment; it never decreases. Readers keep it to tell whether values they derived
  // from the map may have changed since.
  std::uint64_t version() const { return version_; }

  bool contains(std::string_view key) const { return index_.count(std::string(key)) != 0; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Pointer to the value, or nullptr when the key is absent.
  V* find(std::string_view key) {
    ++version_;
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V* find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }

  // Replaces the value in place when the key exists, else appends it.
  V& set(std::string_view key, V value) {
    ++version_;
    if (V* v = find(key)) {
      *v = std::move(value);
      return *v;
    }
    index_.emplace(std::string(key), entries_.size());
    entries_.emplace_back(std::string(key), std::move(value));
    return entries_.back().second;
  }

  V& operator[](std::string_view key) {
    ++version_;
    if (V* v = find(key)) return *v;
    return set(key, V{});
  }

  // Removes the key, keeping the order of the others. Returns false when absent.
  bool erase(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return false;
    ++version_;
    std::size_t pos = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    for (auto& [k, i] : index_)
      if (i > pos) --i;
    return true;
  }

  void clear() {
    ++version_;
    entries_.clear();
    index_.clear();
  }

  iterator begin() {
    ++version_;
    return entries_.begin();
  }
  iterator end() {
    ++version_;
    return entries_.end();
  }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const Entry& at_position(std::size_t i) const { return entries_.at(i); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
  std::uint64_t version_ = 0;
};

}  // namespace core
