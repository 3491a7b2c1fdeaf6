@ Cycle-approximate time: straight sequences whose costs are known from
@ the core's published timings. A counted loop (taken and not-taken
@ branches), an IT block whose instructions fail their condition, one
@ load through r2 (the test points it at flash, SRAM or a peripheral) and
@ IRQ0, which pends IRQ1 of the same priority: the core chains from one
@ handler into the other.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  ldr r0, =ISER0
        movs r1, #3
        str r1, [r0]
        movs r0, #0
        movs r1, #10
        .global loop_start
loop_start:
1:      adds r0, #1
        cmp r0, r1
        bne 1b
        .global loop_done
loop_done:
        movs r0, #0
        cmp r0, r0
        itt ne
        movne r1, #1
        movne r2, #2
        .global it_done
it_done:
        nop
        .global data_load
data_load:
        ldr r3, [r2]
        nop
        .global data_done
data_done:
        ldr r0, =ISPR0
        movs r1, #1
        str r1, [r0]            @ IRQ0 is taken after this store
        .global thread_done
thread_done:
        b thread_done

        .thumb_func
        .global irq0
irq0:   ldr r0, =ISPR0
        movs r1, #2
        str r1, [r0]            @ IRQ1 waits for IRQ0's return
        bx lr

        .thumb_func
        .global irq1
irq1:   bx lr

        .balign 4
        .global flash_word
flash_word:
        .word 0x12345678

        .bss
        .balign 4
        .global sram_word
sram_word:
        .space 4
