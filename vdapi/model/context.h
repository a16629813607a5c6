// Context is the part that every data-model object shares. This is only its
// root: the data model extends it with locks, a reference count and routing.
#ifndef VDAPI_MODEL_CONTEXT_H
#define VDAPI_MODEL_CONTEXT_H

class Context {
 public:
  virtual ~Context() {}
};

#endif
