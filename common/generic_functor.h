// A bound call of a const member function: the method and up to two argument
// pointers, applied to one object after another (for instance to append
// every object's text to one string).
#ifndef COMMON_GENERIC_FUNCTOR_H
#define COMMON_GENERIC_FUNCTOR_H

#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <utility>

// Thrown by a functor used outside its argument range. Owns a copy of its
// message text.
class GFException {
 public:
  explicit GFException(const char* text) : text_(strdup(text ? text : "")) {}
  GFException(const GFException& other) : text_(strdup(other.message())) {}
  GFException& operator=(const GFException&) = delete;
  ~GFException() { free(text_); }

  // Never null.
  const char* message() const { return text_ ? text_ : ""; }

 private:
  char* text_;
};

template <class T, class R, class... Args>
class GenericFunctor {
  static_assert(sizeof...(Args) <= 2, "a functor binds at most two arguments");

 public:
  typedef R (T::*Method)(Args&...) const;

  explicit GenericFunctor(Method method) : method_(method) {}

  // Binds the next argument; the functor keeps the pointer, the caller keeps
  // the object. An argument beyond the method's (at most two) throws
  // GFException "Exceeded argument range".
  GenericFunctor& add(void* arg) {
    if (bound_ >= static_cast<int>(sizeof...(Args))) throw GFException("Exceeded argument range");
    args_[bound_++] = arg;
    return *this;
  }

  // Calls the method on `object` with the bound arguments. Throws
  // GFException "Missing argument" while an argument is still unbound.
  R operator()(const T& object) const {
    if (bound_ < static_cast<int>(sizeof...(Args))) throw GFException("Missing argument");
    return call(object, std::make_index_sequence<sizeof...(Args)>());
  }

 private:
  template <std::size_t... I>
  R call(const T& object, std::index_sequence<I...>) const {
    return (object.*method_)(*static_cast<Args*>(args_[I])...);
  }

  Method method_;
  void* args_[2] = {nullptr, nullptr};
  int bound_ = 0;
};

#endif
