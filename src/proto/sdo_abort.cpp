/*
 * Turns 32-bit SDO abort codes into AbortCode members and into their names, all from the one table
 * kNames. kCodes is derived from that table at compile time, decode accepts exactly the codes it
 * lists, and name searches it. A new code therefore needs one new row in kNames, placed in
 * ascending order of code, since all_abort_codes promises that order.
 */
#include "proto/sdo_abort.hpp"

#include <array>
#include <utility>

namespace vor::proto {

namespace {

using enum AbortCode;

// The member names are the rendering of an abort code, fixed word for word: they reach Python
// users inside error texts, and callers and tests compare them
// (AbortCode.EveryMemberDecodesToItsName, SdoResponse.DecodesAndRenders,
// SdoClient.UploadsAndTheirWrongAnswers).
constexpr std::pair<AbortCode, std::string_view> kNames[] = {
    {ToggleBitNotAlternated, "ToggleBitNotAlternated"},
    {SdoProtocolTimedOut, "SdoProtocolTimedOut"},
    {ClientServerCommandSpecifierInvalid, "ClientServerCommandSpecifierInvalid"},
    {InvalidBlockSize, "InvalidBlockSize"},
    {InvalidSequenceNumber, "InvalidSequenceNumber"},
    {CrcError, "CrcError"},
    {OutOfMemory, "OutOfMemory"},
    {UnsupportedAccessToObject, "UnsupportedAccessToObject"},
    {AttemptToReadWriteOnlyObject, "AttemptToReadWriteOnlyObject"},
    {AttemptToWriteReadOnlyObject, "AttemptToWriteReadOnlyObject"},
    {ObjectDoesNotExistInObjectDictionary, "ObjectDoesNotExistInObjectDictionary"},
    {ObjectCannotBeMappedToPdo, "ObjectCannotBeMappedToPdo"},
    {NumberAndLengthOfObjectsExceedPdoLength, "NumberAndLengthOfObjectsExceedPdoLength"},
    {GeneralParameterIncompatibilityReason, "GeneralParameterIncompatibilityReason"},
    {GeneralInternalIncompatibilityInDevice, "GeneralInternalIncompatibilityInDevice"},
    {AccessFailedDueToHardwareError, "AccessFailedDueToHardwareError"},
    {DataTypeDoesNotMatchLengthOfServiceParameter, "DataTypeDoesNotMatchLengthOfServiceParameter"},
    {DataTypeDoesNotMatchLengthTooHigh, "DataTypeDoesNotMatchLengthTooHigh"},
    {DataTypeDoesNotMatchLengthTooLow, "DataTypeDoesNotMatchLengthTooLow"},
    {SubIndexDoesNotExist, "SubIndexDoesNotExist"},
    {ValueRangeOfParameterExceeded, "ValueRangeOfParameterExceeded"},
    {ValueOfParameterWrittenTooHigh, "ValueOfParameterWrittenTooHigh"},
    {ValueOfParameterWrittenTooLow, "ValueOfParameterWrittenTooLow"},
    {MaximumValueLessThanMinimumValue, "MaximumValueLessThanMinimumValue"},
    {GeneralError, "GeneralError"},
    {DataCannotBeTransferredToApplication, "DataCannotBeTransferredToApplication"},
    {DataCannotBeTransferredDueToLocalControl, "DataCannotBeTransferredDueToLocalControl"},
    {DataCannotBeTransferredDueToDeviceState, "DataCannotBeTransferredDueToDeviceState"},
    {ObjectDictionaryDynamicGenerationFails, "ObjectDictionaryDynamicGenerationFails"},
};

// Built at compile time by copying the first element of each kNames row, in the same order. The
// table stays the one list of codes, so a row added there is at once listed and decodable.
constexpr auto kCodes = [] {
  std::array<AbortCode, std::size(kNames)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kNames[i].first;
  return out;
}();

}  // namespace

// The span views static storage, so it stays valid for the whole program. It is ascending because
// the kNames rows are.
std::span<const AbortCode> all_abort_codes() noexcept { return kCodes; }

Result<AbortCode, CodecError> decode(Reader& r, ByteOrder order) {
  // kCodes is the only set of accepted values: a code whose row is absent from kNames fails here
  // with the NoVariant failure, even if the enum declares it.
  return read_enum<AbortCode, std::uint32_t>(r, order, std::span<const AbortCode>(kCodes));
}

std::string_view name(AbortCode code) noexcept {
  // Linear scan over the 29 rows; each code appears once, so the first match is the only one.
  for (const auto& [c, n] : kNames)
    if (c == code) return n;
  // Only a cast can make such a value; decode never does.
  return "<not an AbortCode>";
}

// An owned copy of the name; a value that matches no row gives the placeholder text too.
std::string debug(AbortCode code) { return std::string(name(code)); }

}  // namespace vor::proto
