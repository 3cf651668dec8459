// FidoNet addresses and their text form zone:net/node.point.
#ifndef QUARLO_SUPPORT_NET_ADDRESS_H_
#define QUARLO_SUPPORT_NET_ADDRESS_H_

#include <cstdint>

struct NetAddress {
  uint16_t zone = 0;
  uint16_t net = 0;
  uint16_t node = 0;
  uint16_t point = 0;
};

// "2:250/10", or "2:250/10.3" with a point. The result stays valid until
// the next call.
const char* formatNetAddress(const NetAddress& address);

// Fills the parts the text holds; every other destination keeps its value.
// A null destination is not wanted.
void parseNetAddress(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node,
                     uint16_t* point);

#endif  // QUARLO_SUPPORT_NET_ADDRESS_H_
