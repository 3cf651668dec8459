// The readable form of a message that qmsg dumps and adds: one JSON object.
// Texts are bytes of the DOS code page; bytes 0x80-0xFF travel as the code
// points U+0080-U+00FF, so every byte survives the trip.
#ifndef QUARLO_TOOLS_MESSAGE_JSON_H_
#define QUARLO_TOOLS_MESSAGE_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "msgbase/header.h"

struct ToolMessage {
  uint32_t number = 0;
  MsgHeader header;
  std::string control;  // stored form, without its NUL
  std::string text;     // without the terminating NUL the library stores
  bool textCut = false; // the text was longer than qmsg reads
};

// Each byte as the code point of its value, in UTF-8.
std::string bytesToUtf8(std::string_view bytes);
// The reverse; false for invalid UTF-8 or a code point above U+00FF.
bool utf8ToBytes(std::string_view utf8, std::string* bytes);

// Fields in a fixed order: number, attributes, from, to, subject, orig, dest,
// written, arrived, dateText, replyTo, control, text.
nlohmann::ordered_json messageToJson(const ToolMessage& message);

// Fills `message` from a JSON object; missing fields keep their zero value
// and "number" is ignored. False with a reason in `error` for a field of
// the wrong kind or a value the message header cannot hold.
bool messageFromJson(const nlohmann::json& json, ToolMessage* message, std::string* error);

#endif  // QUARLO_TOOLS_MESSAGE_JSON_H_
