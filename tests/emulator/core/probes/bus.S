@ Accesses to the peripheral block at 0x40000000 in every form the core
@ has; each must reach the model exactly once. Then an unaligned one.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  ldr r0, =0x40000000
        .global first_access
first_access:
        ldr r1, [r0, #0]                @ read 0x00
        str r1, [r0, #4]                @ write 0x04
        ldrb r2, [r0, #8]               @ read 0x08 (1)
        strh r2, [r0, #12]              @ write 0x0C (2)
        ldm r0, {r2, r3}                @ read 0x00, 0x04
        add r4, r0, #0x20
        stm r4, {r1, r2, r3}            @ write 0x20, 0x24, 0x28
        ldrd r2, r3, [r0, #0x30]        @ read 0x30, 0x34
        strd r2, r3, [r0, #0x38]        @ write 0x38, 0x3C
        cmp r0, r0
        ite eq
        ldreq r1, [r0, #0x40]           @ read 0x40
        ldrne r1, [r0, #0x44]           @ not executed
        .global aligned_done
aligned_done:
        ldr r1, [r0, #0x81]             @ unaligned word read: refused
        b .
