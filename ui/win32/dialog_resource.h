// Dialog 1001 as Windows builds it: an extended dialog template (DLGTEMPLATEEX with its items)
// made in memory from the same template table the Qt window uses, so that the dialog manager
// lays the controls out in its own dialog units with the template's font.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr int DIALOG_RESOURCE_ID = 1001;
inline constexpr int ICON_GROUP_ID = 8001;
inline constexpr const wchar_t* DIALOG_CLASS_NAME = L"ZuviChatClass";

// The template's bytes, DWORD-aligned as DialogBoxIndirectParamW wants them. class_name names
// the registered window class of the dialog (nullptr: the system's dialog class).
std::vector<std::uint32_t> dialog_template_bytes(const wchar_t* class_name);
