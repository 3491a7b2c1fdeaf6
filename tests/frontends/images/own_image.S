@ A firmware image of one's own, not korvel's: its own vector table, no
@ link words. It switches USART1 on at 115200 baud on the 8 MHz HSI and
@ sends "hello" on PA9, then spins. Built with -DWITH_TIM2 it first starts
@ TIM2 (a peripheral the emulator does not model) and reads its counter
@ and status twice, so that korvel-emu --unmodelled log lists them.
        .syntax unified
        .cpu cortex-m4
        .thumb

        .equ RCC, 0x40021000
        .equ RCC_AHBENR, 0x14
        .equ RCC_APB2ENR, 0x18
        .equ RCC_APB1ENR, 0x1C
        .equ GPIOA, 0x48000000
        .equ GPIO_MODER, 0x00
        .equ GPIO_AFRH, 0x24
        .equ USART1, 0x40013800
        .equ USART_CR1, 0x00
        .equ USART_BRR, 0x0C
        .equ USART_ISR, 0x1C
        .equ USART_TDR, 0x28
        .equ TIM2, 0x40000000
        .equ TIM_CR1, 0x00
        .equ TIM_SR, 0x10
        .equ TIM_CNT, 0x24
        .equ TIM_PSC, 0x28
        .equ TIM_ARR, 0x2C

        .section .vectors, "a"
        .word 0x2000A000                @ initial SP: the top of SRAM
        .word reset
        .word spin, spin, spin, spin, spin  @ NMI, HardFault, MemManage, BusFault, UsageFault
        .word 0, 0, 0, 0
        .word spin, spin, 0, spin, spin     @ SVCall, DebugMonitor, -, PendSV, SysTick

        .text
        .thumb_func
        .global reset
reset:
        ldr r0, =RCC
        ldr r1, [r0, #RCC_AHBENR]
        orr r1, r1, #(1 << 17)          @ IOPAEN
        str r1, [r0, #RCC_AHBENR]
        ldr r1, [r0, #RCC_APB2ENR]
        orr r1, r1, #(1 << 14)          @ USART1EN
        str r1, [r0, #RCC_APB2ENR]
#ifdef WITH_TIM2
        ldr r1, [r0, #RCC_APB1ENR]
        orr r1, r1, #(1 << 0)           @ TIM2EN
        str r1, [r0, #RCC_APB1ENR]
#endif
        ldr r0, =GPIOA
        ldr r1, [r0, #GPIO_MODER]
        bic r1, r1, #(3 << 18)
        orr r1, r1, #(2 << 18)          @ PA9: alternate function
        str r1, [r0, #GPIO_MODER]
        ldr r1, [r0, #GPIO_AFRH]
        bic r1, r1, #(0xF << 4)
        orr r1, r1, #(7 << 4)           @ PA9: AF7, USART1 TX
        str r1, [r0, #GPIO_AFRH]
#ifdef WITH_TIM2
        ldr r2, =TIM2
        ldr r1, =7999
        str r1, [r2, #TIM_PSC]
        ldr r1, =999
        str r1, [r2, #TIM_ARR]
        movs r1, #1                     @ CEN
        str r1, [r2, #TIM_CR1]
        ldr r1, [r2, #TIM_CNT]
        ldr r1, [r2, #TIM_CNT]
        ldr r1, [r2, #TIM_SR]
        ldr r1, [r2, #TIM_SR]
#endif
        ldr r0, =USART1
        movs r1, #69                    @ 8 MHz / 115200
        str r1, [r0, #USART_BRR]
        movs r1, #((1 << 3) | (1 << 0)) @ TE, UE
        str r1, [r0, #USART_CR1]
        ldr r3, =message
send:   ldrb r1, [r3], #1
        cbz r1, sent
wait:   ldr r2, [r0, #USART_ISR]
        tst r2, #(1 << 7)               @ TXE
        beq wait
        str r1, [r0, #USART_TDR]
        b send
sent:   b sent

        .thumb_func
        .global spin
spin:   b spin

        .section .rodata
message: .asciz "hello\r\n"
