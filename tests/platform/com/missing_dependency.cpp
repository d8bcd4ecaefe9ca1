// The library that com_needs_missing links against; it is kept out of every search
// path, so loading the component fails to find it.
__attribute__((visibility("default"))) int MissingDependencyValue() {
    return 0;
}
