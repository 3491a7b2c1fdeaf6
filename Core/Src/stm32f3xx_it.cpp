/*
 * Exception and interrupt handlers. A fault or NMI stops the firmware in an
 * endless loop until reset: nothing is reported or saved. MemManage, BusFault
 * and UsageFault are not enabled in SCB SHCSR, so they escalate to HardFault.
 * SVCall, DebugMonitor and PendSV are unused and return at once. Every other
 * device interrupt lands in Default_Handler (start-up code).
 */
#include "stm32f3xx_it.h"

#include "main.h"
#include "usart.h"

/* Each stop loops inside its own handler, so a debugger shows which one was
 * taken. The __NOP() is the side effect that makes an endless loop well
 * defined in C++. */
extern "C" void NMI_Handler(void)
{
  for (;;)
  {
    __NOP();
  }
}

extern "C" void HardFault_Handler(void)
{
  for (;;)
  {
    __NOP();
  }
}

extern "C" void MemManage_Handler(void)
{
  for (;;)
  {
    __NOP();
  }
}

extern "C" void BusFault_Handler(void)
{
  for (;;)
  {
    __NOP();
  }
}

extern "C" void UsageFault_Handler(void)
{
  for (;;)
  {
    __NOP();
  }
}

extern "C" void SVC_Handler(void)
{
}

extern "C" void DebugMon_Handler(void)
{
}

extern "C" void PendSV_Handler(void)
{
}

/* The 1 ms time base. */
extern "C" void SysTick_Handler(void)
{
  HAL_IncTick();
}

/* USART1: reception and its errors, through the HAL's callbacks. */
extern "C" void USART1_IRQHandler(void)
{
  HAL_UART_IRQHandler(&huart1);
}
