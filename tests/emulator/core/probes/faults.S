@ An undefined instruction in thread mode ends in HardFault (UsageFault is
@ not enabled); the same in HardFault locks the core up. Also SVC.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  svc #5
        .global after_svc
after_svc:
        .global udf_thread
udf_thread:
        udf #1
        b .

        .thumb_func
        .global svc
svc:    ldr r1, [sp, #24]               @ stacked return address: after the SVC
        ldr r0, =svc_return
        str r1, [r0]
        bx lr

        .thumb_func
        .global hardfault
hardfault:
        ldr r1, [sp, #24]
        ldr r0, =fault_pc
        str r1, [r0]
        .global udf_handler
udf_handler:
        udf #2
        b .

        .bss
        .align 2
        .global svc_return, fault_pc
svc_return: .space 4
fault_pc:   .space 4
