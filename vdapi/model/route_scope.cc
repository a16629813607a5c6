#include "vdapi/model/route_scope.h"

namespace {

thread_local vd::RouteScope* current_scope = nullptr;

}  // namespace

vd::RouteScope::~RouteScope() {}

vd::RouteScope* vd::RouteScope::current() { return current_scope; }

vd::RouteScope::Enter::Enter(RouteScope* scope) : previous_(current_scope) { current_scope = scope; }

vd::RouteScope::Enter::~Enter() { current_scope = previous_; }
