@ The thread on the process stack: reset points PSP at an address 4
@ modulo 8 and sets CONTROL.SPSEL, loads known values, then pends IRQ0
@ (priority 0x80), which is stacked on the process stack and pends IRQ1
@ (0x40); IRQ1 pre-empts it on the main stack. Each handler logs its
@ EXC_RETURN; IRQ0 also logs SP and CONTROL as it sees them. Back in the
@ thread, its registers, SP, CONTROL and MSP are saved.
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
        ldr r0, =0x20006004
        msr psp, r0
        movs r0, #2             @ SPSEL: the thread runs on PSP
        msr control, r0
        isb
        ldr r12, =0xCCCCCCCC
        ldr r3, =0x33333333
        ldr r2, =0x22222222
        ldr lr, =0x0EEEEEEE
        ldr r0, =ISPR0
        movs r1, #1
        str r1, [r0]            @ IRQ0 is taken right after this store
        .global after_pend
after_pend:
        ldr r0, =saved
        stm r0, {r1-r3, r12, lr}
        mov r1, sp
        str r1, [r0, #20]
        mrs r1, control
        str r1, [r0, #24]
        mrs r1, msp
        str r1, [r0, #28]
        .global thread_done
thread_done:
        b thread_done

        .thumb_func
        .global irq0
irq0:   push {r4, lr}
        mov r0, lr
        bl log
        mov r0, sp
        bl log
        mrs r0, control
        bl log
        ldr r1, =ISPR0
        movs r0, #2
        str r0, [r1]            @ IRQ1 pre-empts here
        pop {r4, pc}

        .thumb_func
        .global irq1
irq1:   mov r0, lr
        b log                   @ log returns with the EXC_RETURN in lr

        .bss
        .align 2
        .global saved
saved:  .space 32
