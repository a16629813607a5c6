// The factories by which decoders create contexts from their wire type
// code. The library registers its own classes; a daemon replaces the
// factory of a class it extends before it reads anything from the wire:
// the queue daemon makes every decoded job an LmJob, the starter every
// step a StarterStep. The job, step and machine classes keep their factory
// in their own static member (`Job::_allocFcn`, `Step::_allocFcn`,
// `Machine::_allocFcn`) and register a factory here that calls it, so
// replacing that member is replacing what the decoders make.
#ifndef VDAPI_MODEL_TYPE_REGISTRY_H
#define VDAPI_MODEL_TYPE_REGISTRY_H

class Context;

namespace vd {

typedef Context* (*ContextFactory)();

// Type codes the registry holds: 0 up to (not including) this.
constexpr int kMaxTypeCode = 1024;

// Installs `factory` for `type` (null removes it) and returns the one
// before; a type outside [0, kMaxTypeCode) is refused (returns null,
// nothing changes). Call at start-up; later calls are safe but a decoder
// running at that moment may still use the old factory.
ContextFactory setContextFactory(int type, ContextFactory factory);

// The factory of `type`, null when none.
ContextFactory contextFactory(int type);

// A new context made by the factory of `type`, or null. The caller owns
// it. Any thread.
Context* allocateContext(int type);

}  // namespace vd

#endif
