// IPMI transport protocol of the board management controller, and the chassis
// command the front-panel lock sends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

constexpr EFI_GUID IPMI_TRANSPORT_PROTOCOL_GUID = {
    0x6BB945E8, 0x3743, 0x433E, {0xB9, 0x0E, 0x29, 0xB3, 0x0D, 0x5D, 0xC6, 0x30}};

// The response buffer receives the completion code first, then the response data.
struct IpmiTransportProtocol {
  void* Reserved;
  EFI_STATUS(EFIAPI* SendIpmiCommand)(IpmiTransportProtocol* This, uint8_t NetFunction, uint8_t Lun,
                                      uint8_t Command, uint8_t* RequestData, uint8_t RequestDataSize,
                                      uint8_t* ResponseData, uint8_t* ResponseDataSize);
};
static_assert(offsetof(IpmiTransportProtocol, SendIpmiCommand) == 0x08);

constexpr uint8_t IPMI_NETFN_CHASSIS = 0x00;
constexpr uint8_t IPMI_CHASSIS_GET_STATUS = 0x01;
constexpr uint8_t IPMI_CHASSIS_SET_FRONT_PANEL_ENABLES = 0x0A;
// Set Front Panel Button Enables, request byte: bit set = button disabled.
constexpr uint8_t FRONT_PANEL_DISABLE_POWER_OFF = 1u << 0;
constexpr uint8_t FRONT_PANEL_DISABLE_RESET = 1u << 1;
constexpr uint8_t FRONT_PANEL_DISABLE_DIAGNOSTIC = 1u << 2;
