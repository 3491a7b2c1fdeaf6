@ Nesting and priorities: IRQ0 (priority 0x80) pends IRQ1 (0x40), which
@ pre-empts it at once; IRQ1 pends IRQ0 (active: no self-pre-emption) and
@ IRQ2 (0x80, equal to IRQ0: waits). The thread's registers must survive,
@ with its stack pointer 4 modulo 8 at the interrupt.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  ldr r0, =IPR0
        movs r1, #0x80
        strb r1, [r0, #0]
        movs r1, #0x40
        strb r1, [r0, #1]
        movs r1, #0x80
        strb r1, [r0, #2]
        ldr r0, =ISER0
        movs r1, #7
        str r1, [r0]
        sub sp, #4              @ SP = 0x20007FFC: the frame needs realigning
        ldr r4, =0x44444444
        ldr r5, =0x55555555
        ldr r6, =0x66666666
        ldr r7, =0x77777777
        ldr r8, =0x88888888
        ldr r12, =0xCCCCCCCC
        ldr r3, =0x33333333
        ldr r2, =0x22222222
        ldr r0, =ISPR0
        movs r1, #1
        str r1, [r0]            @ IRQ0 is taken right after this store
        .global after_pend
after_pend:
        ldr r0, =saved
        stm r0, {r1-r8, r12}
        mov r1, sp
        str r1, [r0, #36]
        .global thread_done
thread_done:
        b thread_done

        .thumb_func
        .global irq0
irq0:   push {r4, lr}
        mrs r0, ipsr
        bl log
        ldr r1, =irq0_runs
        ldr r0, [r1]
        adds r0, #1
        str r0, [r1]
        cmp r0, #1
        bne 1f
        ldr r1, =ISPR0
        movs r0, #2
        str r0, [r1]            @ IRQ1 pre-empts here
        mrs r0, ipsr
        orr r0, r0, #0x100
        bl log
1:      pop {r4, pc}

        .thumb_func
        .global irq1
irq1:   push {r4, lr}
        mrs r0, ipsr
        bl log
        ldr r1, =ISPR0
        movs r0, #5             @ IRQ0 again and IRQ2
        str r0, [r1]
        mrs r0, ipsr
        orr r0, r0, #0x200
        bl log
        pop {r4, pc}

        .thumb_func
        .global irq2
irq2:   push {r4, lr}
        mrs r0, ipsr
        bl log
        pop {r4, pc}

        .bss
        .align 2
        .global irq0_runs, saved
irq0_runs: .space 4
saved:     .space 40
