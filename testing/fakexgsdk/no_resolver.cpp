// A loadable library without the resolver: what a wrong or damaged vendor
// library looks like to the binding.
extern "C" int fakexg_NotTheResolver() { return 0; }
