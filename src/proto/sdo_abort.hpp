#pragma once
// SDO abort codes: why a node refused or ended a transfer. Only ever decoded and rendered;
// this master never sends an abort frame.
//
// Shared objects: safe to call from any thread (pure functions on plain values).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/codec.hpp"
#include "result.hpp"

namespace vor::proto {

// The value is the 32-bit code itself. Only these 29 values are AbortCodes: other codes
// (0x060A0023 among them) fail to decode.
enum class AbortCode : std::uint32_t {
  ToggleBitNotAlternated = 0x05030000,
  SdoProtocolTimedOut = 0x05040000,
  ClientServerCommandSpecifierInvalid = 0x05040001,
  InvalidBlockSize = 0x05040002,
  InvalidSequenceNumber = 0x05040003,
  CrcError = 0x05040004,
  OutOfMemory = 0x05040005,
  UnsupportedAccessToObject = 0x06010000,
  AttemptToReadWriteOnlyObject = 0x06010001,
  AttemptToWriteReadOnlyObject = 0x06010002,
  ObjectDoesNotExistInObjectDictionary = 0x06020000,
  ObjectCannotBeMappedToPdo = 0x06040041,
  NumberAndLengthOfObjectsExceedPdoLength = 0x06040042,
  GeneralParameterIncompatibilityReason = 0x06040043,
  GeneralInternalIncompatibilityInDevice = 0x06040047,
  AccessFailedDueToHardwareError = 0x06060000,
  DataTypeDoesNotMatchLengthOfServiceParameter = 0x06070010,
  DataTypeDoesNotMatchLengthTooHigh = 0x06070012,
  DataTypeDoesNotMatchLengthTooLow = 0x06070013,
  SubIndexDoesNotExist = 0x06090011,
  ValueRangeOfParameterExceeded = 0x06090030,
  ValueOfParameterWrittenTooHigh = 0x06090031,
  ValueOfParameterWrittenTooLow = 0x06090032,
  MaximumValueLessThanMinimumValue = 0x06090036,
  GeneralError = 0x08000000,
  DataCannotBeTransferredToApplication = 0x08000020,
  DataCannotBeTransferredDueToLocalControl = 0x08000021,
  DataCannotBeTransferredDueToDeviceState = 0x08000022,
  ObjectDictionaryDynamicGenerationFails = 0x08000023,
};

// Every member, in ascending order of code.
std::span<const AbortCode> all_abort_codes() noexcept;

// Reads 4 bytes in the given order. A code that is no member fails with a NoVariant failure
// "Unexpected value for enum: <decimal>" at the code's start, and the reader goes back there.
Result<AbortCode, CodecError> decode(Reader& r, ByteOrder order);

// The member name, e.g. "ObjectDoesNotExistInObjectDictionary"; the code is never shown.
std::string_view name(AbortCode code) noexcept;
std::string debug(AbortCode code);

}  // namespace vor::proto
