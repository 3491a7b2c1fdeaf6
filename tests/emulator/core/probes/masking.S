@ PRIMASK and BASEPRI: a pending interrupt waits while masked and is taken
@ right after the instruction that unmasks it.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  ldr r0, =IPR0
        movs r1, #0x80
        strb r1, [r0, #0]
        movs r1, #0x40
        strb r1, [r0, #1]
        ldr r0, =ISER0
        movs r1, #3
        str r1, [r0]
        movs r5, #0
        cpsid i
        ldr r0, =ISPR0
        movs r1, #1
        str r1, [r0]            @ IRQ0 pending, masked
        nop
        nop
        movs r5, #1
        cpsie i                 @ IRQ0 is taken here: it sees r5 = 1
        movs r5, #2
        @ BASEPRI 0x80 holds IRQ0 (0x80) off but not IRQ1 (0x40).
        movs r0, #0x80
        msr basepri, r0
        ldr r0, =ISPR0
        movs r1, #1
        str r1, [r0]
        movs r5, #3
        movs r1, #2
        str r1, [r0]            @ IRQ1 is taken at once: r5 = 3
        movs r5, #4
        movs r0, #0
        msr basepri, r0         @ IRQ0 is taken here: r5 = 4
        movs r5, #5
        .global masking_done
masking_done:
        b masking_done

        .thumb_func
        .global irq0
irq0:   push {r4, lr}
        mov r0, r5
        bl log
        pop {r4, pc}

        .thumb_func
        .global irq1
irq1:   push {r4, lr}
        orr r0, r5, #0x100
        bl log
        pop {r4, pc}
