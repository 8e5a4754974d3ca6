// Register map of the card's 16550-compatible UART: offsets from the port's I/O base and the
// bits this driver uses.
#ifndef ZAN_UART_UART_REGISTERS_H
#define ZAN_UART_UART_REGISTERS_H

enum UartRegister {
    UART_RBR = 0,  // read: receive buffer
    UART_THR = 0,  // write: transmit holding register
    UART_DLL = 0,  // divisor latch low, while LCR_DLAB is set
    UART_IER = 1,
    UART_DLM = 1,  // divisor latch high, while LCR_DLAB is set
    UART_IIR = 2,  // read
    UART_FCR = 2,  // write
    UART_LCR = 3,
    UART_MCR = 4,
    UART_LSR = 5,
    UART_MSR = 6,
    UART_SCR = 7,          // scratch, while LCR_DLAB is clear
    UART_CLOCK_SELECT = 7  // the card's clock select, while LCR_DLAB is set
};

enum UartIerBits {
    IER_RX_DATA = 0x01,  // received data and character time-out
    IER_THRE = 0x02,     // transmit holding register empty
    IER_LINE_STATUS = 0x04,
    IER_MODEM_STATUS = 0x08,
    IER_ALL = 0x0F
};

enum UartIirValues {
    IIR_NO_INTERRUPT = 0x01,
    IIR_ID_MASK = 0x0F,
    IIR_MODEM_STATUS = 0x00,
    IIR_THRE = 0x02,
    IIR_RX_DATA = 0x04,
    IIR_LINE_STATUS = 0x06,
    IIR_RX_TIMEOUT = 0x0C,  // character time-out: the FIFO mode's time-out bit over received data
    // The time-out bit over the line-status identification: no 16550 identification, served as
    // received data all the same (the receive handler reads LSR before the byte).
    IIR_TIMEOUT_LINE_STATUS = 0x0E
};

enum UartFcrValues {
    FCR_OFF = 0x00,
    FCR_ENABLE_CLEAR_BOTH = 0x0F,  // FIFOs on, both cleared, DMA mode 1, trigger 1 byte
    FCR_CLEAR_RX = 0x0B            // FIFOs stay on, receive FIFO cleared, DMA mode 1
};

enum UartLcrBits {
    LCR_WORD_LENGTH_MASK = 0x03,
    LCR_TWO_STOP_BITS = 0x04,
    LCR_PARITY_MASK = 0x38,
    LCR_PARITY_NONE = 0x00,
    LCR_PARITY_ODD = 0x08,    // parity enable
    LCR_PARITY_EVEN = 0x18,   // parity enable, even
    LCR_PARITY_MARK = 0x28,   // parity enable, stick
    LCR_PARITY_SPACE = 0x38,  // parity enable, even, stick
    LCR_FORMAT_MASK = 0x3F,   // word length, stop bits and parity
    LCR_BREAK = 0x40,
    LCR_DLAB = 0x80
};

enum UartMcrBits {
    MCR_DTR = 0x01,
    MCR_RTS = 0x02,
    MCR_OUT2 = 0x08,    // gates the interrupt output onto the bus
    MCR_LINE_ON = 0x0B  // DTR, RTS and OUT2
};

enum UartLsrBits {
    LSR_DATA_READY = 0x01,
    LSR_OVERRUN = 0x02,
    LSR_PARITY = 0x04,
    LSR_FRAMING = 0x08,
    LSR_BREAK = 0x10,
    LSR_TRANSMITTER_EMPTY = 0x40,  // holding register, FIFO and shift register all empty
    LSR_ERROR_MASK = 0x0E          // overrun, parity, framing
};

enum UartMsrBits {
    MSR_DELTA_CTS = 0x01,
    MSR_DELTA_DSR = 0x02,
    MSR_TRAILING_RI = 0x04,
    MSR_DELTA_DCD = 0x08,
    MSR_CTS = 0x10,
    MSR_DSR = 0x20,
    MSR_RI = 0x40,
    MSR_DCD = 0x80
};

#endif  // ZAN_UART_UART_REGISTERS_H
