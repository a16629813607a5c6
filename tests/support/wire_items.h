// The body items the scripted peer writes and reads, as a script names
// them, and their JSON descriptions (docs/vdpeer.md).
//
// Writing: "int:5", "int64:5", "str:node1", "ielem:5" (integer element),
// "selem:text" (string element), "strings:a,b", "ints:1,2", "eor", "end"
// (the ending integer and the end of record), "raw:0011aabb" (bytes, padded
// to four), and objects: "machine:FILE", "ctx:TYPE:FILE" (a context of that
// type code from a "key = value" file), "query:k=v;k=v" (a QueryParms),
// "ctxi:TYPE:k=v;k=v" (any context, inline) and
// "job:PATH;host=H;number=N;states=S,S;flags=F,F" (a job command file) and
// "dispatch:PATH;...;step=K;time=T;on=M:N,M:N" (a JobStart body: the step
// id and step K of that job with the central manager's dispatch data).
//
// Reading (a layout, comma-separated): int, int64, str, elem, elems (elements
// up to the integer element), strings, ints, eor (skip to the end of the
// record), rest (the same, logged as such), fast:TYPE (a context of that
// type code in its fast path, with no type code before it).
#ifndef TESTS_SUPPORT_WIRE_ITEMS_H
#define TESTS_SUPPORT_WIRE_ITEMS_H

#include <memory>
#include <string>
#include <vector>

#include "vdapi/model/element.h"
#include "vdapi/net/vd_stream.h"

class Step;

namespace vd_test {

enum class ItemKind {
  kInt, kInt64, kString, kIntElement, kStringElement, kStrings, kInts,
  kElement, kElements, kEndOfRecord, kEnding, kRaw, kRest, kFastPath, kJobStart, kBody
};

// One item of a layout: its kind, and for kFastPath the context type read.
struct LayoutItem {
  ItemKind kind;
  int type = 0;
  bool operator==(ItemKind k) const { return kind == k; }
};

// An element owned by an item (freed with vd::freeElement).
struct ElementDeleter {
  void operator()(Element* e) const;
};
using OwnedElement = std::shared_ptr<Element>;
OwnedElement own(Element* e);

struct WireItem {
  ItemKind kind = ItemKind::kInt;
  long long number = 0;
  std::string text;  // a string; the bytes of raw
  std::vector<std::string> strings;
  std::vector<int> ints;
  OwnedElement element;
  Step* step = nullptr;  // kJobStart: the step of `element` (a Job) sent
};

// Parses one written item. "" or why not.
std::string parseItem(const std::string& word, WireItem& out);
// Parses a layout ("" is the empty layout). "" or why not.
std::string parseLayout(const std::string& text, std::vector<LayoutItem>& out);

// A context of `type` with the fields of `pairs` ("key = value" lines, or
// "k=v;k=v"): a key is a field name of the type's table (without regard to
// case, or its end: "StartdState" for VD_MachineStartdState); numbers,
// texts and vectors (words separated by blanks or commas) by the field's
// own kind. A
// VdMachine also takes "run_class = NAME SLOTS [IN_USE [FLAGS]]" (one per
// class) and "max_starters = N" for its run policy. Null with *why.
Element* makeContext(int type, const std::string& pairs, std::string* why);
Element* contextFromFile(int type, const std::string& path, std::string* why);

// Writes `items` on `s` (encoding). False on failure.
bool writeItems(VdStream& s, const std::vector<WireItem>& items);
// Reads `layout` from `s` (decoding), appending one JSON value per item to
// `json`. False with *why on failure (what was read stays in `json`).
bool readItems(VdStream& s, const std::vector<LayoutItem>& layout, bool verbose,
               std::vector<std::string>& json, std::string* why);
// The JSON value describing written items.
std::vector<std::string> describeItems(const std::vector<WireItem>& items, bool verbose);
// An element as JSON: its type code and name and its key (the first field
// marked as key), every plain field too when verbose.
std::string describeElement(Element* e, bool verbose);

// JSON helpers.
std::string jsonString(const std::string& text);
std::string jsonArray(const std::vector<std::string>& values);

}  // namespace vd_test

#endif
