@ Exception returns with a value the test chooses: IRQ0 (entered from
@ thread mode) branches to `irq0_return`; HardFault records the fault and
@ then branches to `hardfault_return` (0: it stays in place).
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  ldr r0, =ISER0
        movs r1, #1
        str r1, [r0]
        ldr r0, =ISPR0
        str r1, [r0]            @ IRQ0 is taken right after this store
        .global thread_done
thread_done:
        b thread_done

        .thumb_func
        .global irq0
irq0:   ldr r0, =irq0_return
        ldr r0, [r0]
        bx r0

        .thumb_func
        .global hardfault
hardfault:
        ldr r0, =hardfault_runs
        ldr r1, [r0]
        adds r1, #1
        str r1, [r0]
        ldr r0, =hardfault_return
        ldr r0, [r0]
        cmp r0, #0
        beq hardfault_stay
        bx r0
        .global hardfault_stay
hardfault_stay:
        b hardfault_stay

        .bss
        .align 2
        .global irq0_return, hardfault_return, hardfault_runs
irq0_return:      .space 4
hardfault_return: .space 4
hardfault_runs:   .space 4
