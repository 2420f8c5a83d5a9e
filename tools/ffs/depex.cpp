// DXE dependency expressions, in the opcodes a DXE dispatcher evaluates.
#include <cstring>

#include "tools/ffs/ffstool.h"

namespace ffstool {

namespace {

// Encodes dependency expressions in postfix form: a push opcode precedes the 16 raw bytes of each
// GUID, and one end opcode closes the expression.
constexpr uint8_t DepexPush = 0x02;
constexpr uint8_t DepexAnd = 0x03;
constexpr uint8_t DepexTrueOpcode = 0x06;
constexpr uint8_t DepexEnd = 0x08;

}  // namespace

std::vector<uint8_t> DepexAllProtocols(const std::vector<EFI_GUID>& Protocols) {
  std::vector<uint8_t> Expression;
  for (size_t I = 0; I < Protocols.size(); ++I) {
    Expression.push_back(DepexPush);
    uint8_t Bytes[sizeof(EFI_GUID)];
    std::memcpy(Bytes, &Protocols[I], sizeof Bytes);
    Expression.insert(Expression.end(), Bytes, Bytes + sizeof Bytes);
    // From the second GUID on, each push is combined with the result so far: three GUIDs give
    // push, push, and, push, and, end.
    if (I > 0) Expression.push_back(DepexAnd);
  }
  if (Protocols.empty()) Expression.push_back(DepexTrueOpcode);
  Expression.push_back(DepexEnd);
  return Expression;
}

std::vector<uint8_t> DepexTrue() { return {DepexTrueOpcode, DepexEnd}; }

}  // namespace ffstool
