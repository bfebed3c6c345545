/*
 * Tracks a write position in a dword buffer; reserve checks the room left and calls the callback
 * once when it falls short.
 */
#include "taskloom/command_writer.h"

namespace taskloom {
namespace {

bool refuseSpace(CommandWriter*, uint32_t, void*) { return false; }

}  // namespace

void CommandWriter::init(uint32_t* begin, uint32_t sizeBytes, OutOfSpaceCallback callback,
                         void* argument) {
  begin_ = begin;
  end_ = begin + sizeBytes / 4;
  position_ = begin;
  // With refuseSpace in place of null, reserve can call callback_ without a check.
  callback_ = callback != nullptr ? callback : refuseSpace;
  argument_ = argument;
  flags_ = 0;
  reserved0_ = 0;
  sizeDwords_ = sizeBytes / 4;
  reserved1_ = 0;
}

uint32_t* CommandWriter::reserve(uint32_t dwords) {
  if (freeDwords() >= dwords) return position_;
  // The callback may report success without having made enough room.
  if (!callback_(this, dwords, argument_) || freeDwords() < dwords) return nullptr;
  return position_;
}

}  // namespace taskloom
