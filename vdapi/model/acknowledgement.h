// The two small forms that close exchanges on a record stream:
// - the acknowledgement: one XDR int alone in its record (1 = success), on
//   a fresh stream 80 00 00 04 00 00 00 01;
// - the ending integer: the integer element of value 9 (00 00 00 1D 00 00
//   00 09) followed by the end of the record that carried a list of
//   elements. A reader ends the list at the first integer element of any
//   value.
// Neither retries nor closes the stream; the caller decides what a failure
// means. Used by the one thread that serves the stream.
#ifndef VDAPI_MODEL_ACKNOWLEDGEMENT_H
#define VDAPI_MODEL_ACKNOWLEDGEMENT_H

class VdStream;
class Element;

namespace vd {

// The value of the ending integer.
constexpr int kEndingInteger = 9;

// Switches `s` to encoding, writes `value` and ends the record, sending it
// at once. Non-zero when both were written; 0 when the value could not be
// written (no end of record is written then, nothing is logged).
int sendAck(VdStream& s, int value);

// Switches `s` to decoding and reads an acknowledgement into `value`
// (which is -1 unless a value was read), then skips to the end of its
// record. Non-zero when both succeeded.
int receiveAck(VdStream& s, int& value);

// Writes the ending integer and ends the record, sending it at once; the
// caller has set the stream to encoding. Failures are logged. Non-zero on
// success, 0 on failure.
int sendEndingInteger(VdStream& s);

// Reads the next element of a list closed by the ending integer (the
// stream decoding): 1 with a new object in `element`, which the caller
// owns; 0 at the end of the list (the integer element, whatever its value,
// is freed; the record is not skipped); -1 when the decode failed.
int receiveListElement(VdStream& s, Element*& element);

}  // namespace vd

#endif
