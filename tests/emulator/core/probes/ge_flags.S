@ The GE flags set by UADD8 in thread mode, an interrupt whose handler
@ sets other GE flags, and SEL after the return, which must see the
@ thread's flags again. The APSR read after the return is logged, then
@ the SEL result.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  ldr r0, =ISER0
        movs r1, #1
        str r1, [r0]            @ IRQ0 enabled
        ldr r4, =0x80FF80FF
        ldr r5, =0x00010001
        uadd8 r6, r4, r5        @ carries out of bytes 0 and 2: GE = 0b0101
        ldr r0, =ISPR0
        movs r1, #1
        str r1, [r0]            @ IRQ0 pending: taken here
        dsb
        isb
        mrs r0, apsr
        bl log
        ldr r7, =0x11223344
        ldr r8, =0xAABBCCDD
        sel r0, r7, r8          @ GE 0b0101: bytes 0 and 2 from r7
        bl log
        .global ge_done
ge_done:
        b .

        .thumb_func
        .global irq0
irq0:   movs r0, #0
        movs r1, #0
        uadd8 r2, r0, r1        @ GE = 0b0000
        bx lr
