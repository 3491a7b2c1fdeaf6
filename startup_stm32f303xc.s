/*
 * Start-up code of the STM32F303xC: the vector table g_pfnVectors, the reset
 * handler and the catch-all Default_Handler.
 *
 * The core loads the stack pointer from entry 0 and starts at entry 1. The
 * vector table is used where it lies: the boot configuration maps the start
 * of flash at address 0, and SCB VTOR is never written.
 *
 * Every device interrupt handler below is a weak alias of Default_Handler; a
 * strong definition of the same name elsewhere (USART1_IRQHandler) replaces
 * it at link time. The system exception handlers of entries 2 to 15 have no
 * weak default here: stm32f3xx_it supplies them.
 */
  .syntax unified
  .cpu cortex-m4
  .fpu fpv4-sp-d16
  .thumb

/*
 * Reset_Handler: the entry point of the image; never returns.
 *   1. stack pointer from _estack (the core already loaded the same value);
 *   2. SystemInit, before any static variable is initialised;
 *   3. copy .data from its load image at _sidata, one word per step;
 *   4. clear .bss, one word per step;
 *   5. __libc_init_array (pre-initialisation array, _init, init array);
 *   6. main;
 *   7. should main return, loop forever with interrupts as they were.
 * Each loop tests before its first step, so an empty range is left alone.
 */
  .section .text.Reset_Handler,"ax",%progbits
  .weak Reset_Handler
  .type Reset_Handler, %function
Reset_Handler:
  ldr   r0, =_estack
  mov   sp, r0
  bl    SystemInit

  ldr   r0, =_sdata         /* r0: destination, r1: end, r2: source, r3: offset */
  ldr   r1, =_edata
  ldr   r2, =_sidata
  movs  r3, #0
  b     LoopCopyDataInit
CopyDataInit:
  ldr   r4, [r2, r3]
  str   r4, [r0, r3]
  adds  r3, r3, #4
LoopCopyDataInit:
  adds  r4, r0, r3
  cmp   r4, r1
  bcc   CopyDataInit        /* unsigned: _sdata + offset below _edata */

  ldr   r2, =_sbss          /* r2: p, r4: end, r3: zero */
  ldr   r4, =_ebss
  movs  r3, #0
  b     LoopFillZerobss
FillZerobss:
  str   r3, [r2]
  adds  r2, r2, #4
LoopFillZerobss:
  cmp   r2, r4
  bcc   FillZerobss         /* unsigned: p below _ebss */

  bl    __libc_init_array
  bl    main
LoopForever:
  b     LoopForever
  .size Reset_Handler, .-Reset_Handler
  .ltorg

/* Default_Handler: every exception without a handler of its own ends here,
 * in a branch to itself, until reset. */
  .section .text.Default_Handler,"ax",%progbits
  .global Default_Handler
  .type Default_Handler, %function
Default_Handler:
Infinite_Loop:
  b     Infinite_Loop
  .size Default_Handler, .-Default_Handler

/* A device interrupt entry: the handler's address, the handler a weak alias
 * of Default_Handler. */
  .macro irq name
  .word \name
  .weak \name
  .thumb_set \name, Default_Handler
  .endm

/* An entry without a device interrupt. */
  .macro gap
  .word 0
  .endm

/*
 * The vector table: 98 words at the start of flash. Entry 16 + n is device
 * interrupt n, named after its IRQn_Type enumerator with _IRQn replaced by
 * _IRQHandler.
 */
  .section .isr_vector,"a",%progbits
  .global g_pfnVectors
  .type g_pfnVectors, %object
g_pfnVectors:
  .word _estack                     /*  0  initial main stack pointer */
  .word Reset_Handler               /*  1  Reset */
  .word NMI_Handler                 /*  2  NMI */
  .word HardFault_Handler           /*  3  HardFault */
  .word MemManage_Handler           /*  4  MemManage */
  .word BusFault_Handler            /*  5  BusFault */
  .word UsageFault_Handler          /*  6  UsageFault */
  gap                               /*  7  reserved */
  gap                               /*  8  reserved */
  gap                               /*  9  reserved */
  gap                               /* 10  reserved */
  .word SVC_Handler                 /* 11  SVCall */
  .word DebugMon_Handler            /* 12  DebugMonitor */
  gap                               /* 13  reserved */
  .word PendSV_Handler              /* 14  PendSV */
  .word SysTick_Handler             /* 15  SysTick */
  irq WWDG_IRQHandler               /* 16  n = 0 */
  irq PVD_IRQHandler                /* 17  n = 1 */
  irq TAMP_STAMP_IRQHandler         /* 18  n = 2 */
  irq RTC_WKUP_IRQHandler           /* 19  n = 3 */
  irq FLASH_IRQHandler              /* 20  n = 4 */
  irq RCC_IRQHandler                /* 21  n = 5 */
  irq EXTI0_IRQHandler              /* 22  n = 6 */
  irq EXTI1_IRQHandler              /* 23  n = 7 */
  irq EXTI2_TSC_IRQHandler          /* 24  n = 8 */
  irq EXTI3_IRQHandler              /* 25  n = 9 */
  irq EXTI4_IRQHandler              /* 26  n = 10 */
  irq DMA1_Channel1_IRQHandler      /* 27  n = 11 */
  irq DMA1_Channel2_IRQHandler      /* 28  n = 12 */
  irq DMA1_Channel3_IRQHandler      /* 29  n = 13 */
  irq DMA1_Channel4_IRQHandler      /* 30  n = 14 */
  irq DMA1_Channel5_IRQHandler      /* 31  n = 15 */
  irq DMA1_Channel6_IRQHandler      /* 32  n = 16 */
  irq DMA1_Channel7_IRQHandler      /* 33  n = 17 */
  irq ADC1_2_IRQHandler             /* 34  n = 18 */
  irq USB_HP_CAN_TX_IRQHandler      /* 35  n = 19 */
  irq USB_LP_CAN_RX0_IRQHandler     /* 36  n = 20 */
  irq CAN_RX1_IRQHandler            /* 37  n = 21 */
  irq CAN_SCE_IRQHandler            /* 38  n = 22 */
  irq EXTI9_5_IRQHandler            /* 39  n = 23 */
  irq TIM1_BRK_TIM15_IRQHandler     /* 40  n = 24 */
  irq TIM1_UP_TIM16_IRQHandler      /* 41  n = 25 */
  irq TIM1_TRG_COM_TIM17_IRQHandler /* 42  n = 26 */
  irq TIM1_CC_IRQHandler            /* 43  n = 27 */
  irq TIM2_IRQHandler               /* 44  n = 28 */
  irq TIM3_IRQHandler               /* 45  n = 29 */
  irq TIM4_IRQHandler               /* 46  n = 30 */
  irq I2C1_EV_IRQHandler            /* 47  n = 31 */
  irq I2C1_ER_IRQHandler            /* 48  n = 32 */
  irq I2C2_EV_IRQHandler            /* 49  n = 33 */
  irq I2C2_ER_IRQHandler            /* 50  n = 34 */
  irq SPI1_IRQHandler               /* 51  n = 35 */
  irq SPI2_IRQHandler               /* 52  n = 36 */
  irq USART1_IRQHandler             /* 53  n = 37: reception */
  irq USART2_IRQHandler             /* 54  n = 38 */
  irq USART3_IRQHandler             /* 55  n = 39 */
  irq EXTI15_10_IRQHandler          /* 56  n = 40 */
  irq RTC_Alarm_IRQHandler          /* 57  n = 41 */
  irq USBWakeUp_IRQHandler          /* 58  n = 42 */
  irq TIM8_BRK_IRQHandler           /* 59  n = 43 */
  irq TIM8_UP_IRQHandler            /* 60  n = 44 */
  irq TIM8_TRG_COM_IRQHandler       /* 61  n = 45 */
  irq TIM8_CC_IRQHandler            /* 62  n = 46 */
  irq ADC3_IRQHandler               /* 63  n = 47 */
  gap                               /* 64  n = 48 */
  gap                               /* 65  n = 49 */
  gap                               /* 66  n = 50 */
  irq SPI3_IRQHandler               /* 67  n = 51 */
  irq UART4_IRQHandler              /* 68  n = 52 */
  irq UART5_IRQHandler              /* 69  n = 53 */
  irq TIM6_DAC_IRQHandler           /* 70  n = 54 */
  irq TIM7_IRQHandler               /* 71  n = 55 */
  irq DMA2_Channel1_IRQHandler      /* 72  n = 56 */
  irq DMA2_Channel2_IRQHandler      /* 73  n = 57 */
  irq DMA2_Channel3_IRQHandler      /* 74  n = 58 */
  irq DMA2_Channel4_IRQHandler      /* 75  n = 59 */
  irq DMA2_Channel5_IRQHandler      /* 76  n = 60 */
  irq ADC4_IRQHandler               /* 77  n = 61 */
  gap                               /* 78  n = 62 */
  gap                               /* 79  n = 63 */
  irq COMP1_2_3_IRQHandler          /* 80  n = 64 */
  irq COMP4_5_6_IRQHandler          /* 81  n = 65 */
  irq COMP7_IRQHandler              /* 82  n = 66 */
  gap                               /* 83  n = 67 */
  gap                               /* 84  n = 68 */
  gap                               /* 85  n = 69 */
  gap                               /* 86  n = 70 */
  gap                               /* 87  n = 71 */
  gap                               /* 88  n = 72 */
  gap                               /* 89  n = 73 */
  irq USB_HP_IRQHandler             /* 90  n = 74 */
  irq USB_LP_IRQHandler             /* 91  n = 75 */
  irq USBWakeUp_RMP_IRQHandler      /* 92  n = 76 */
  gap                               /* 93  n = 77 */
  gap                               /* 94  n = 78 */
  gap                               /* 95  n = 79 */
  gap                               /* 96  n = 80 */
  irq FPU_IRQHandler                /* 97  n = 81 */
  .size g_pfnVectors, .-g_pfnVectors
