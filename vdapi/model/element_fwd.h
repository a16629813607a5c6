// Element is the root of the data model's wire-routable objects. Code that
// only passes element pointers along (containers, streams) needs no more.
#ifndef VDAPI_MODEL_ELEMENT_FWD_H
#define VDAPI_MODEL_ELEMENT_FWD_H

class Element;

#endif
