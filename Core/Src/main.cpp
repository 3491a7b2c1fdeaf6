/*
 * korvel: the link logic of the serial endpoint.
 *
 * Bytes arrive under the USART1 interrupt, travel through a lock-free ring to
 * the main loop, are cut into lines and checked as frames; every valid frame
 * toggles the LED and is acknowledged. Every loss and error is counted in the
 * link state below, which a debugger reads by name.
 *
 * Contexts: the main loop (thread mode) and the USART1 interrupt. The only
 * critical section is Service_Recovery. Words that both contexts touch are
 * aligned 32-bit volatile words; every other variable has one writer.
 */
#include "main.h"

#include <cstdio>
#include <cstring>

#include "gpio.h"
#include "usart.h"

/* Build constants. KORVEL_IDLE_IT comes from the build: 1 for korvel_chunk
 * (reception to idle line, chunks of up to 32 bytes), 0 for korvel_byte (one
 * byte per reception). */
#define RX_RING_SIZE 256U
#define LINE_SIZE 96U
#define TX_TIMEOUT_MS 100U

/*
 * Link state. Every variable has external linkage under its own name so that
 * a debugger finds it; none is declared in a header. All lie in .bss and are
 * zero at reset; none is ever reset while running. Counters wrap at 2^32.
 */
uint8_t rx_byte;                      /* one-byte reception buffer (korvel_byte) */
uint8_t idle_chunk[32];               /* chunk reception buffer (korvel_chunk) */
uint8_t rx_ring[RX_RING_SIZE];        /* receive ring storage */
volatile uint32_t rx_head;            /* next slot to fill; producer only */
volatile uint32_t rx_tail;            /* oldest unread slot; consumer only */
volatile uint32_t rx_bytes;           /* bytes taken from the UART without error */
volatile uint32_t ring_drops;         /* bytes lost to a full ring */
volatile uint32_t loss_epoch;         /* moves at every ring loss */
volatile uint32_t uart_errors;        /* error callbacks for USART1 */
volatile uint32_t uart_error_flags;   /* union of every UART error bit seen */
volatile uint32_t recovery_pending;   /* 0 or 1: abort and re-arm reception */
volatile uint32_t recoveries;         /* restarts of reception */
volatile uint32_t rearm_failures;     /* failed re-arms after start-up */
volatile uint32_t discarded_on_resync; /* bytes flushed by resynchronisation */
volatile uint32_t accepted_lines;     /* lines that passed every check */
volatile uint32_t invalid_lines;      /* rejected lines and non-printable bytes */
volatile uint32_t line_overflows;     /* lines longer than LINE_SIZE - 1 */
volatile uint32_t sequence_discontinuities; /* gaps or repeats in numbering */
volatile uint32_t tx_failures;        /* acknowledgements not sent */
uint32_t seen_loss_epoch;             /* loss_epoch already acted on */
uint32_t expected_sequence;           /* number the next valid frame should carry */
uint8_t sequence_valid;               /* expected_sequence holds a number */
uint8_t line_discard;                 /* drop the rest of the line */
uint8_t ignore_lf;                    /* swallow an LF right after a CR */
char line_buffer[LINE_SIZE];          /* the line being assembled */
uint32_t line_length;                 /* characters in line_buffer, 0 to 95 */

extern "C" void SystemClock_Config(void);

static HAL_StatusTypeDef Start_Rx(void);
static void Ring_Push(uint8_t byte);
static int Ring_Pop(uint8_t *byte);
static void Service_Recovery(void);
static void Feed_Byte(uint8_t byte);
static void Process_Line(char *line);
static int Hex_Value(char c);

int main(void)
{
  (void)HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_USART1_UART_Init();

  if (Start_Rx() != HAL_OK)
  {
    Error_Handler();
  }

  for (;;)
  {
    uint8_t byte;

    Service_Recovery();
    if (Ring_Pop(&byte) != 0)
    {
      Feed_Byte(byte);
    }
  }
}

/* The clock tree: HSE 8 MHz, PLL x9 to 72 MHz, APB1 36 MHz, APB2 and the
 * USART1 kernel clock 72 MHz, flash with 2 wait states. */
extern "C" void SystemClock_Config(void)
{
  RCC_OscInitTypeDef RCC_OscInitStruct;
  RCC_ClkInitTypeDef RCC_ClkInitStruct;
  RCC_PeriphCLKInitTypeDef PeriphClkInit;

  (void)memset(&RCC_OscInitStruct, 0, sizeof RCC_OscInitStruct);
  (void)memset(&RCC_ClkInitStruct, 0, sizeof RCC_ClkInitStruct);
  (void)memset(&PeriphClkInit, 0, sizeof PeriphClkInit);

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  RCC_OscInitStruct.HSEState = RCC_HSE_ON;
  RCC_OscInitStruct.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
  RCC_OscInitStruct.HSIState = RCC_HSI_ON;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  RCC_OscInitStruct.PLL.PLLMUL = RCC_PLL_MUL9;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK)
  {
    Error_Handler();
  }

  RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 |
                                RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV2;
  RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_2) != HAL_OK)
  {
    Error_Handler();
  }

  PeriphClkInit.PeriphClockSelection = RCC_PERIPHCLK_USART1;
  PeriphClkInit.Usart1ClockSelection = RCC_USART1CLKSOURCE_PCLK2;
  if (HAL_RCCEx_PeriphCLKConfig(&PeriphClkInit) != HAL_OK)
  {
    Error_Handler();
  }
}

/* Arms one reception in the build's variant; the HAL's result unchanged. */
static HAL_StatusTypeDef Start_Rx(void)
{
#if KORVEL_IDLE_IT
  return HAL_UARTEx_ReceiveToIdle_IT(&huart1, idle_chunk, (uint16_t)sizeof idle_chunk);
#else
  return HAL_UART_Receive_IT(&huart1, &rx_byte, 1U);
#endif
}

/* Producer side of the ring (USART1 interrupt only). A full ring drops the
 * new byte and counts it; one slot always stays empty. */
static void Ring_Push(uint8_t byte)
{
  const uint32_t next = (rx_head + 1U) % RX_RING_SIZE;

  if (next == rx_tail)
  {
    ring_drops = ring_drops + 1U;
    loss_epoch = loss_epoch + 1U;
    return;
  }
  rx_ring[rx_head] = byte;
  __DMB(); /* the byte is in its slot before the new head is published */
  rx_head = next;
}

/* Consumer side of the ring (main loop only): 1 and the oldest byte, or 0
 * when the ring is empty. */
static int Ring_Pop(uint8_t *byte)
{
  const uint32_t tail = rx_tail;

  if (tail == rx_head)
  {
    return 0;
  }
  __DMB(); /* the head that showed the byte is read before the slot */
  *byte = rx_ring[tail];
  __DMB(); /* the slot is read before it is handed back to the producer */
  rx_tail = (tail + 1U) % RX_RING_SIZE;
  return 1;
}

/*
 * Runs at the start of every pass of the main loop, with all maskable
 * interrupts held off for the whole call. A raised recovery_pending aborts and
 * re-arms reception; it and a moved loss_epoch both flush the ring and drop
 * the line in progress, so that the link resynchronises at the next
 * terminator.
 */
static void Service_Recovery(void)
{
  const uint32_t saved = __get_PRIMASK();

  __disable_irq();
  if ((recovery_pending == 0U) && (seen_loss_epoch == loss_epoch))
  {
    __set_PRIMASK(saved);
    return;
  }

  const uint32_t restart = recovery_pending;

  if (restart != 0U)
  {
    if (HAL_UART_AbortReceive(&huart1) != HAL_OK)
    {
      Error_Handler();
    }
  }

  const uint32_t head = rx_head;

  discarded_on_resync = discarded_on_resync + ((head - rx_tail) % RX_RING_SIZE);
  rx_tail = head;
  seen_loss_epoch = loss_epoch;

  line_length = 0U;
  line_discard = 1U;
  ignore_lf = 0U;

  if (restart != 0U)
  {
    recovery_pending = 0U;
    recoveries = recoveries + 1U;
    if (Start_Rx() != HAL_OK)
    {
      rearm_failures = rearm_failures + 1U;
      recovery_pending = 1U;
    }
  }
  __set_PRIMASK(saved);
}

/* The line assembler: CR, LF or CR LF end a line; only 0x20 to 0x7E enter
 * it, at most LINE_SIZE - 1 of them. A broken line is dropped up to its
 * terminator. */
static void Feed_Byte(uint8_t byte)
{
  if ((byte == (uint8_t)'\r') || (byte == (uint8_t)'\n'))
  {
    if ((byte == (uint8_t)'\n') && (ignore_lf != 0U))
    {
      ignore_lf = 0U;
      return;
    }
    ignore_lf = (byte == (uint8_t)'\r') ? 1U : 0U;
    if (line_discard != 0U)
    {
      line_discard = 0U;
      line_length = 0U;
      return;
    }
    if (line_length > 0U)
    {
      line_buffer[line_length] = '\0';
      Process_Line(line_buffer);
    }
    line_length = 0U;
    return;
  }

  ignore_lf = 0U;
  if ((byte < 0x20U) || (byte > 0x7EU))
  {
    invalid_lines = invalid_lines + 1U;
    line_length = 0U;
    line_discard = 1U;
    return;
  }
  if (line_discard != 0U)
  {
    return;
  }
  if (line_length < (LINE_SIZE - 1U))
  {
    line_buffer[line_length] = (char)byte;
    line_length = line_length + 1U;
  }
  else
  {
    line_overflows = line_overflows + 1U;
    line_length = 0U;
    line_discard = 1U;
  }
}

/*
 * The frame check: S,<sequence>,<payload>,<checksum>. The checksum is the
 * 8-bit sum of every character before the last comma. A valid frame moves the
 * sequence expectation, toggles the LED and is acknowledged; an invalid one is
 * counted once and gets no reply.
 */
static void Process_Line(char *line)
{
  const char *last = strrchr(line, ',');

  if ((line[0] != 'S') || (line[1] != ',') || (last == nullptr))
  {
    invalid_lines = invalid_lines + 1U;
    return;
  }
  if ((strlen(last + 1) != 2U) || (Hex_Value(last[1]) < 0) || (Hex_Value(last[2]) < 0))
  {
    invalid_lines = invalid_lines + 1U;
    return;
  }

  uint8_t sum = 0U;
  for (const char *p = line; p < last; p++)
  {
    sum = (uint8_t)(sum + (uint8_t)*p);
  }
  const uint8_t received = (uint8_t)((16 * Hex_Value(last[1])) + Hex_Value(last[2]));
  if (sum != received)
  {
    invalid_lines = invalid_lines + 1U;
    return;
  }

  const char *p = line + 2;
  if ((*p < '0') || (*p > '9'))
  {
    invalid_lines = invalid_lines + 1U;
    return;
  }
  uint32_t seq = 0U;
  while ((*p >= '0') && (*p <= '9'))
  {
    const uint32_t d = (uint32_t)(*p - '0');
    if (seq > ((4294967295U - d) / 10U))
    {
      invalid_lines = invalid_lines + 1U;
      return;
    }
    seq = (10U * seq) + d;
    p++;
  }
  if ((*p != ',') || (p == last))
  {
    invalid_lines = invalid_lines + 1U;
    return;
  }
  p++;
  const uint32_t hex_length = (uint32_t)(last - p);
  if (((hex_length % 2U) != 0U) || (hex_length > 64U))
  {
    invalid_lines = invalid_lines + 1U;
    return;
  }
  for (; p < last; p++)
  {
    if (Hex_Value(*p) < 0)
    {
      invalid_lines = invalid_lines + 1U;
      return;
    }
  }

  if ((sequence_valid != 0U) && (seq != expected_sequence))
  {
    sequence_discontinuities = sequence_discontinuities + 1U;
  }
  sequence_valid = 1U;
  expected_sequence = seq + 1U;
  accepted_lines = accepted_lines + 1U;
  HAL_GPIO_TogglePin(USER_LED_GPIO_Port, USER_LED_Pin);

  char reply[32];
  const int n = snprintf(reply, sizeof reply, "A,%lu,%02X\r\n", (unsigned long)seq, (unsigned int)sum);
  if ((n < 1) || (n > 31))
  {
    tx_failures = tx_failures + 1U;
    return;
  }
  if (HAL_UART_Transmit(&huart1, (const uint8_t *)reply, (uint16_t)n, TX_TIMEOUT_MS) != HAL_OK)
  {
    tx_failures = tx_failures + 1U;
  }
}

/* 0 to 15 for a hexadecimal digit in either case, -1 otherwise. */
static int Hex_Value(char c)
{
  const uint8_t u = (uint8_t)c;

  if ((u >= (uint8_t)'0') && (u <= (uint8_t)'9'))
  {
    return (int)u - 0x30;
  }
  if ((u >= (uint8_t)'A') && (u <= (uint8_t)'F'))
  {
    return (int)u - 0x37;
  }
  if ((u >= (uint8_t)'a') && (u <= (uint8_t)'f'))
  {
    return (int)u - 0x57;
  }
  return -1;
}

/* The last step of a data callback: arm the next reception unless a
 * recovery is pending, which leaves reception off for the main loop. */
static void Rearm_From_Callback(void)
{
  if (recovery_pending == 0U)
  {
    if (Start_Rx() != HAL_OK)
    {
      rearm_failures = rearm_failures + 1U;
      recovery_pending = 1U;
    }
  }
}

/* Data callback of korvel_byte: one byte per reception. */
extern "C" void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart)
{
  if (huart->Instance != USART1)
  {
    return;
  }
  const uint32_t errors = HAL_UART_GetError(huart);
  if (errors != HAL_UART_ERROR_NONE)
  {
    uart_error_flags = uart_error_flags | errors;
    recovery_pending = 1U;
    return;
  }
  rx_bytes = rx_bytes + 1U;
  Ring_Push(rx_byte);
  Rearm_From_Callback();
}

/* Data callback of korvel_chunk: Size bytes of idle_chunk, 1 to 32. */
extern "C" void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef *huart, uint16_t Size)
{
  if (huart->Instance != USART1)
  {
    return;
  }
  const uint32_t errors = HAL_UART_GetError(huart);
  if (errors != HAL_UART_ERROR_NONE)
  {
    uart_error_flags = uart_error_flags | errors;
    recovery_pending = 1U;
    return;
  }
  if ((Size == 0U) || (Size > sizeof idle_chunk))
  {
    recovery_pending = 1U;
    return;
  }
  for (uint32_t i = 0U; i < Size; i++)
  {
    Ring_Push(idle_chunk[i]);
  }
  rx_bytes = rx_bytes + (uint32_t)Size;
  Rearm_From_Callback();
}

/* Error callback: count, record the bits, leave the repair to the main loop. */
extern "C" void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart)
{
  if (huart->Instance != USART1)
  {
    return;
  }
  uart_errors = uart_errors + 1U;
  uart_error_flags = uart_error_flags | HAL_UART_GetError(huart);
  recovery_pending = 1U;
}

/* The fatal stop: interrupts masked, spinning until the next reset. */
extern "C" void Error_Handler(void)
{
  __disable_irq();
  for (;;)
  {
    __NOP(); /* an endless loop without a side effect would be undefined in C++ */
  }
}
