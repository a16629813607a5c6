#include "vdapi/model/route_scope.h"

#include "common/vector.h"

namespace {

thread_local vd::RouteScope* current_scope = nullptr;

}  // namespace

vd::RouteScope::~RouteScope() {}

const vd::RequestedFields& vd::RouteScope::requested() {
  const Vector<int>* wanted = specificationVector();
  int size = wanted ? wanted->size() : -1;
  if (!requested_ || wanted != requested_from_ || size != requested_size_) {
    requested_ = std::make_unique<RequestedFields>(wanted);
    requested_from_ = wanted;
    requested_size_ = size;
  }
  return *requested_;
}

vd::RouteScope* vd::RouteScope::current() { return current_scope; }

vd::RouteScope::Enter::Enter(RouteScope* scope) : previous_(current_scope) { current_scope = scope; }

vd::RouteScope::Enter::~Enter() { current_scope = previous_; }
