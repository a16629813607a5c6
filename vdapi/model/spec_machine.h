// Attribute numbers of machines, clusters, reservations, classes and records.
#ifndef VDAPI_MODEL_SPEC_MACHINE_H
#define VDAPI_MODEL_SPEC_MACHINE_H

#endif
