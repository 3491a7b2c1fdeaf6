@ A thread that uses the FPU (CONTROL.FPCA set) interrupted twice: by
@ IRQ0, whose handler uses no FP, and by IRQ1, whose handler changes s0
@ and s15. Lazy stacking (FPCCR.LSPEN at reset) defers the FP part of the
@ frame to the first FP instruction of a handler. After each return the
@ thread logs s0 and s15.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  enable_fpu
        ldr r0, =ISER0
        movs r1, #3
        str r1, [r0]            @ IRQ0 and IRQ1 enabled
        vmov.f32 s0, #1.0       @ FPCA set from here on
        vmov.f32 s15, #3.0
        ldr r4, =ISPR0
        movs r5, #1
        .global pend_irq0
pend_irq0:
        str r5, [r4]            @ IRQ0 taken after this store
        .global after_irq0
after_irq0:
        vmov r0, s0
        bl log
        movs r5, #2
        str r5, [r4]            @ IRQ1
        dsb
        isb
        vmov r0, s0
        bl log
        vmov r0, s15
        bl log
        .global lazy_done
lazy_done:
        b .

        .thumb_func
        .global irq0
irq0:   bx lr

        .thumb_func
        .global irq1
irq1:   vmov.f32 s0, #2.0       @ the deferred stacking happens here
        vmov.f32 s15, #-1.0
        bx lr
