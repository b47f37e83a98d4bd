#include "decode_outcome.h"

const char* message_for(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok:
      return nullptr;
    case DecodeStatus::ReadOpenFailed:
      return "File open error.\n";
    case DecodeStatus::ReadFailed:
      return "File read error.\n";
    case DecodeStatus::FileTooLarge:
      return "File too large.\n";
    case DecodeStatus::OutOfMemory:
      return "Out of memory.\n";
    case DecodeStatus::WriteOpenFailed:
      return "File open error. (write)\n";
    case DecodeStatus::WriteFailedUnchanged:
      return "File write error.\n";
    case DecodeStatus::WriteFailedDamaged:
    case DecodeStatus::InterruptedDamaged:
      return "File write error. (file damaged)\n";
    case DecodeStatus::FileChanged:
      return "File changed during decode.\n";
    case DecodeStatus::Interrupted:
      return nullptr;
  }
  return nullptr;
}

int exit_status_for(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok:
      return 0;
    case DecodeStatus::ReadOpenFailed:
    case DecodeStatus::ReadFailed:
    case DecodeStatus::FileTooLarge:
    case DecodeStatus::OutOfMemory:
      return -1;
    case DecodeStatus::WriteOpenFailed:
    case DecodeStatus::WriteFailedUnchanged:
    case DecodeStatus::WriteFailedDamaged:
    case DecodeStatus::FileChanged:
    case DecodeStatus::Interrupted:
    case DecodeStatus::InterruptedDamaged:
      return -2;
  }
  return -2;
}

bool left_damaged(DecodeStatus status) {
  return status == DecodeStatus::WriteFailedDamaged ||
         status == DecodeStatus::InterruptedDamaged;
}
