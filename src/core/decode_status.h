// What one decode of a file came to. The codec returns it; decode_outcome.h
// tells each one's message line and exit status. A header of its own, with
// nothing else in it, so that code that only reports outcomes (the browser
// page's core among it) needs none of the file layer.
#ifndef DORV_DEC_DECODE_STATUS_H_
#define DORV_DEC_DECODE_STATUS_H_

enum class DecodeStatus {
  Ok,                    // the file was rewritten
  ReadOpenFailed,        // not opened for reading, or not a regular file
  ReadFailed,            // its size could not be taken or the read fell short
  FileTooLarge,          // 2147483648 bytes or more
  OutOfMemory,           // no buffer of the file's size could be had
  WriteOpenFailed,       // read, but not opened for writing; content unchanged
  WriteFailedUnchanged,  // refused, or a write step failed and the old content
                         // is back: the file holds what it held
  WriteFailedDamaged,    // a write step failed and the original is not back
  FileChanged,           // changed since it was read; nothing written
  Interrupted,           // a termination signal came; content as it was
  InterruptedDamaged,    // a termination signal came; the original is not back
};

#endif  // DORV_DEC_DECODE_STATUS_H_
