// A host driver object as the host-image check must not let through: writable
// data besides its module state and the support state, at file scope, in a
// function and shared through an inline variable.
struct ModuleState {
  int Value;
};
ModuleState gModuleState;  // the module state: allowed
struct ServiceTables {
  void* Tables[4];
};
ServiceTables gServices;  // the support state: allowed

const int gConstantTable[2] = {1, 2};  // read-only: allowed

static int gStrayRecord;  // as a published interface record once was
int gStrayCounter = 1;
inline int gSharedInline = 3;  // weak: one copy would serve every image

int* StrayAddresses(int Which) {
  static int Stray;
  switch (Which) {
    case 0:
      return &gStrayRecord;
    case 1:
      return &Stray;
    case 2:
      return &gSharedInline;
    default:
      return Which > 3 ? &gModuleState.Value : const_cast<int*>(&gConstantTable[Which & 1]);
  }
}
