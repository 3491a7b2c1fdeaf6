@ The vector table of every probe: the system exceptions and device
@ interrupts 0 to 2. A probe defines reset and may define irq0..irq2,
@ systick, svc and hardfault; the others spin.
        .include "probe.inc"

        .weak nmi, hardfault, svc, pendsv, systick, irq0, irq1, irq2
        .thumb_set nmi, spin
        .thumb_set hardfault, spin
        .thumb_set svc, spin
        .thumb_set pendsv, spin
        .thumb_set systick, spin
        .thumb_set irq0, spin
        .thumb_set irq1, spin
        .thumb_set irq2, spin

        .section .vectors, "a"
        .word 0x20008000
        .word reset
        .word nmi, hardfault, spin, spin, spin, 0, 0, 0, 0, svc, spin, 0, pendsv, systick
        .word irq0, irq1, irq2

        .text
        .thumb_func
        .global spin
spin:   b spin

@ log r0 into log_buf[log_count++] (uses r1-r3)
        .thumb_func
        .global log
log:    ldr r1, =log_count
        ldr r2, [r1]
        ldr r3, =log_buf
        str r0, [r3, r2, lsl #2]
        adds r2, #1
        str r2, [r1]
        bx lr

        .bss
        .align 2
        .global log_count, log_buf
log_count: .space 4
log_buf:   .space 64 * 4
