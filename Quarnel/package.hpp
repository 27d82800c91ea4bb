// The circuit package as a whole: which load step provides which module of
// saved classes, so that a saved file can name any of them before its module
// was loaded by other means.
#pragma once

namespace quarnel {

// Registers the load step of every module that holds artifact classes with the
// artifact class table (once; later calls do nothing). Loading a saved file
// runs this first.
void register_package_modules();

}  // namespace quarnel
