/*
 * Keeps, per transaction scope, the requested attribute list in prepared form and a plan of the
 * passing fields for each class and route word. Both depend on the list: passingFields goes
 * through requested() first, which drops the plans when the list changes. The thread's current
 * scope is one thread-local pointer that Enter objects set and restore like a stack.
 */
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
    // The plans were chosen against the old list. last_plan_ is not reset, so passingFields checks
    // it against the size before use.
    plans_.clear();
  }
  return *requested_;
}

namespace {

void addPassing(const vd::FieldTable* table, int word, const vd::RequestedFields& requested,
                std::vector<vd::RouteScope::Passing>& out) {
  if (table == nullptr) return;
  // Bases first, so a derived class's fields follow those it inherits; a null base ends the
  // recursion.
  addPassing(table->base, word, requested, out);
  for (int i = 0; i < table->count; i++) {
    vd::Passage p = vd::fieldPassage(table->fields[i], word, &requested);
    if (p != vd::Passage::kNever) out.push_back({&table->fields[i], p == vd::Passage::kAsk});
  }
}

}  // namespace

vd::RouteScope::Plan vd::RouteScope::passingFields(const FieldTable* table, int word) {
  const RequestedFields& list = requested();
  if (last_plan_ < plans_.size() && plans_[last_plan_].table == table && plans_[last_plan_].word == word)
    return plans_[last_plan_].fields;
  for (size_t i = 0; i < plans_.size(); i++) {
    if (plans_[i].table == table && plans_[i].word == word) {
      last_plan_ = i;
      return plans_[i].fields;
    }
  }
  auto fields = std::make_shared<std::vector<Passing>>();
  addPassing(table, word, list, *fields);
  plans_.push_back({table, word, std::move(fields)});
  last_plan_ = plans_.size() - 1;
  return plans_.back().fields;
}

vd::RouteScope* vd::RouteScope::current() { return current_scope; }

vd::RouteScope::Enter::Enter(RouteScope* scope) : previous_(current_scope) { current_scope = scope; }

vd::RouteScope::Enter::~Enter() { current_scope = previous_; }
