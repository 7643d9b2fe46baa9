#pragma once
// The low-power manager.

extern "C" {

int mcu_force_disable_sleeping(void);

}  // extern "C"
