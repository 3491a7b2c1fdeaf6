@ A floating-point instruction while CPACR still denies CP10/CP11: on the
@ chip a UsageFault; the machine reports it.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  nop
        .global fp_use
fp_use: vmov.f32 s0, #1.0
        b .
