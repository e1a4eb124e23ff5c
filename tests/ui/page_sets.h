// Test support: the controls each state of the main dialog shows, written out from the page
// descriptions (not taken from the code under test), and the controls that no state shows.
// The start page's welcome (4060) shows on a first start only, as after reset_as_after_startup;
// the key aids (4061 to 4064) stand beside the keys they act on.
#pragma once

#include <set>
#include <string>
#include <vector>

struct page_case {
    std::string name;
    int button;          // the page button, 0 for the start page
    std::set<int> shown;  // besides the status line and the activity marker
};

inline std::vector<page_case> page_cases() {
    return {
        {"start", 0, {4001, 4002, 4003, 4018, 4046, 4048, 4060}},
        {"address book", 4001,
         {4001, 4002, 4003, 4004, 4005, 4006, 4007, 4008, 4009, 4010, 4013, 4015, 4016, 4018, 4033, 4040, 4046,
          4048, 4063, 4064}},
        {"settings", 4002,
         {4001, 4002, 4003, 4012, 4018, 4020, 4021, 4022, 4023, 4024, 4025, 4031, 4032, 4046, 4048, 4051, 4052,
          4053}},
        {"chat", 4003,
         {4001, 4002, 4003, 4017, 4018, 4019, 4028, 4029, 4035, 4036, 4037, 4038, 4039, 4043, 4045, 4046, 4047,
          4048, 4050, 4061, 4062}},
    };
}

inline const std::set<int> ALWAYS_SHOWN = {4027, 4041};
inline const std::set<int> NEVER_SHOWN = {1, 4011, 4014, 4026, 4030, 4034, 4042, 4049};
