// File transfers the host commands.
#pragma once

#include "platform/os2_calls.h"

// Where a received file goes when its name exists: the single-task program
// marks the first character of the last path component with '$', the
// two-thread program the first character of the whole name.
enum class rename_rule { last_component, first_character };
extern rename_rule receive_rename_rule;

void receive_file(HFILE pipe);
void send_file(HFILE pipe);
