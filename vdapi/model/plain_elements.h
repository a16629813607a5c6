// The plain elements: numbers, a text and the three vectors. Their wire
// content after the type code (docs/wire.md):
//   29 integer      XDR int
//   22 int64        XDR hyper
//   21 float        XDR double
//   55 string       XDR string
//   23, 24, 25      XDR int count, then the items: XDR ints, XDR strings,
//                   or whole elements
// Decoded vectors grow as their items arrive, so a count announced but not
// sent costs nothing.
#ifndef VDAPI_MODEL_PLAIN_ELEMENTS_H
#define VDAPI_MODEL_PLAIN_ELEMENTS_H

#include <vector>

#include "vdapi/model/element.h"

class IntegerElement : public Element {
 public:
  explicit IntegerElement(int value = 0) : value_(value) {}
  int type() const override { return kTypeInteger; }
  int value() const { return value_; }
  string& to_string(string& out) override;
  int to_int(int& value) override;
  int to_int64(long long& value) override;
  int to_float(double& value) override;
  int routeContent(VdStream& s) override;
  void clear() override { value_ = 0; }

 private:
  int value_;
};

class Int64Element : public Element {
 public:
  explicit Int64Element(long long value = 0) : value_(value) {}
  int type() const override { return kTypeInt64; }
  long long value() const { return value_; }
  string& to_string(string& out) override;
  // to_int only when the value fits in an int.
  int to_int(int& value) override;
  int to_int64(long long& value) override;
  int to_float(double& value) override;
  int routeContent(VdStream& s) override;
  void clear() override { value_ = 0; }

 private:
  long long value_;
};

class FloatElement : public Element {
 public:
  explicit FloatElement(double value = 0) : value_(value) {}
  int type() const override { return kTypeFloat; }
  double value() const { return value_; }
  string& to_string(string& out) override;
  int to_float(double& value) override;
  int routeContent(VdStream& s) override;
  void clear() override { value_ = 0; }

 private:
  double value_;
};

class StringElement : public Element {
 public:
  explicit StringElement(const string& value = string()) : value_(value) {}
  int type() const override { return kTypeString; }
  const string& value() const { return value_; }
  string& to_string(string& out) override;
  int routeContent(VdStream& s) override;
  void clear() override { value_ = ""; }

 private:
  string value_;
};

class IntVectorElement : public Element {
 public:
  int type() const override { return kTypeIntVector; }
  const std::vector<int>& values() const { return values_; }
  void append(int value) { values_.push_back(value); }
  // Fills a SimpleVector<int> (or Vector<int>), replacing its content.
  int to_vector(GenericVector& out) override;
  int routeContent(VdStream& s) override;
  void clear() override { values_.clear(); }

 private:
  std::vector<int> values_;
};

class StringVectorElement : public Element {
 public:
  int type() const override { return kTypeStringVector; }
  const std::vector<string>& values() const { return values_; }
  void append(const string& value) { values_.push_back(value); }
  // Fills a SimpleVector<string> (or Vector<string>), replacing its content.
  int to_vector(GenericVector& out) override;
  int routeContent(VdStream& s) override;
  void clear() override { values_.clear(); }

 private:
  std::vector<string> values_;
};

// Owns its items: clearing or destroying it frees them (vd::freeElement).
class ElementVectorElement : public Element {
 public:
  ~ElementVectorElement() override;
  int type() const override { return kTypeElementVector; }
  int count() const { return static_cast<int>(items_.size()); }
  Element* item(int i) const { return items_[static_cast<size_t>(i)]; }
  // Takes ownership of `item` (not null).
  void append(Element* item) { items_.push_back(item); }
  int routeContent(VdStream& s) override;
  void clear() override;

 private:
  std::vector<Element*> items_;
};

namespace vd {

// The match of a list object keyed by its name or id: true when `key` is a
// string element holding exactly `text`.
inline bool keyIsText(Element* key, const string& text) {
  return key != nullptr && key->type() == kTypeString && static_cast<StringElement*>(key)->value() == text;
}

}  // namespace vd

#endif
