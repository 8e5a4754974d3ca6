// IEEE 1284 handshakes by software on the port registers. Event numbers of the standard are in
// brackets. Every wait is bounded: Wait_Status busy-waits up to its limit, Poll_Status polls
// 1000 times 1 ms apart.
#include "parallel/ieee1284.h"

#include "parallel/parallel_registers.h"

namespace {

BYTE Read_Control(DWORD base) {
    return LptRead(base, LPT_CONTROL);
}
void Write_Control(DWORD base, BYTE value) {
    LptWrite(base, LPT_CONTROL, value);
}

// Wait_Status on the port's status register with the handshake limit.
int Wait_Lines(DWORD base, BYTE mask, BYTE value) {
    // A base of 0 means no port, so it fails before a small but nonzero address is formed from it.
    // The value is matched against the raw register, where Busy reads inverted: STATUS_BUSY in it
    // waits for a low Busy line, the opposite sense to Poll_Status.
    if (base == 0) return 0;
    return Wait_Status(base + LPT_STATUS, mask, value, LPT_HANDSHAKE_MS);
}

// One nibble's lines as data bits: nFault, Select, PError and the Busy line level.
BYTE Nibble_Of(BYTE status) {
    BYTE nibble = 0;
    if (status & STATUS_NFAULT) nibble |= 0x01;
    if (status & STATUS_SELECT) nibble |= 0x02;
    if (status & STATUS_PERROR) nibble |= 0x04;
    // The register inverts Busy, so a clear bit is a 1 on the line. With nFault and PError set and
    // Busy clear the nibble is 0x01 + 0x04 + 0x08 = 0x0D.
    if (!(status & STATUS_BUSY)) nibble |= 0x08;
    return nibble;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Register level
// ---------------------------------------------------------------------------------------------

int No_Reverse_Data(DWORD base) {
    // In nibble mode the peripheral holds nFault low while it has data, so a high line gives 1.
    return (LptRead(base, LPT_STATUS) & STATUS_NFAULT) != 0 ? 1 : 0;
}

int Wait_Status(DWORD statusAddress, BYTE mask, BYTE value, DWORD limitMs) {
    DWORD start = TickCountMs();
    for (;;) {
        // The clock is read before the register, so a thread held up past the limit still takes
        // one last sample before failing. The unsigned difference survives a tick wrap: from
        // 0xFFFFFFF0 to 0x10 is 32 ms.
        DWORD now = TickCountMs();
        if ((PortRead8(statusAddress) & mask) == value) return 1;
        if (now - start >= limitMs) return 0;
    }
}

// Waits until the lines in high are 1 and those in low are 0, in line levels rather than register
// bits. With high 0 and low STATUS_BUSY, the mask is 0x80 and the wanted value 0, so a raw 0x80
// becomes 0 and matches: Busy is low. A line named in both counts as low.
int Poll_Status(DWORD base, BYTE high, BYTE low) {
    if (base == 0) return 0;
    BYTE mask = (BYTE)(high | low);
    BYTE wanted = (BYTE)(high & ~low);
    for (DWORD i = 0; i < LPT_POLL_COUNT; ++i) {
        // Flip Busy so that bit 0x80 reads 1 while the Busy line is high.
        BYTE lines = (BYTE)(LptRead(base, LPT_STATUS) ^ STATUS_BUSY);
        if ((lines & mask) == wanted) return 1;
        SleepMs(1);
    }
    return 0;
}

// selectHigh is the Select level expected in answer, the opposite of the level Select had when the
// negotiation ended. An accepted plain nibble mode left Select low, so its termination expects it
// high; an accepted ID request left it high and expects it low.
void Terminate_1284(DWORD base, int selectHigh) {
    if (base == 0) return;
    BYTE ctl = (BYTE)(Read_Control(base) & CONTROL_KEEP);
    Write_Control(base, ctl | CONTROL_SELECTIN | CONTROL_INIT);  // [22]
    int followed = Wait_Lines(base, STATUS_NACK | STATUS_SELECT, selectHigh ? STATUS_SELECT : 0);
    if (followed) {                                                                   // [24]
        Write_Control(base, ctl | CONTROL_SELECTIN | CONTROL_INIT | CONTROL_AUTOFD);  // [25]
        followed = Wait_Lines(base, STATUS_NACK, STATUS_NACK);                        // [27]
    }
    if (!followed) {
        // The peripheral did not follow: pulse nInit to reset it.
        Write_Control(base, ctl | CONTROL_SELECTIN);
        // The repeated write holds nInit low for one more port access before the next write raises
        // it.
        Write_Control(base, ctl | CONTROL_SELECTIN);
        Write_Control(base, ctl | CONTROL_SELECTIN | CONTROL_INIT);
        return;
    }
    Write_Control(base, ctl | CONTROL_SELECTIN | CONTROL_INIT);  // [28]
    Wait_Lines(base, STATUS_BUSY, STATUS_BUSY);  // back to compatibility idle; not required
}

DWORD Negotiate_1284(DWORD base, BYTE ext) {
    if (base == 0) return NEGOTIATION_REFUSED;
    BYTE ctl = (BYTE)(Read_Control(base) & CONTROL_KEEP);
    Write_Control(base, ctl | CONTROL_SELECTIN | CONTROL_INIT);
    // The mode byte must be on the data lines before the strobe below, which tells the peripheral
    // to take it.
    LptWrite(base, LPT_DATA, ext);                             // [0]
    Write_Control(base, ctl | CONTROL_INIT | CONTROL_AUTOFD);  // [1]
    if (!Wait_Lines(base, STATUS_NACK | STATUS_PERROR | STATUS_SELECT | STATUS_NFAULT,
                    STATUS_PERROR | STATUS_SELECT | STATUS_NFAULT)) {  // [2]
        // No 1284 peripheral answered, so there is no negotiation to terminate and restoring the
        // idle lines is enough.
        Write_Control(base, ctl | CONTROL_SELECTIN | CONTROL_INIT);
        return NEGOTIATION_REFUSED;
    }
    Write_Control(base, ctl | CONTROL_INIT | CONTROL_AUTOFD | CONTROL_STROBE);  // [3]
    Write_Control(base, ctl | CONTROL_INIT | CONTROL_AUTOFD | CONTROL_STROBE);
    Write_Control(base, ctl | CONTROL_INIT);  // [4]
    Write_Control(base, ctl | CONTROL_INIT);
    BYTE mask;
    BYTE value;
    if (ext == EXT_NIBBLE) {
        // XFlag low accepts nibble mode.
        mask = STATUS_NACK | STATUS_SELECT;
        value = STATUS_NACK;
    } else if (ext == EXT_ECP || ext == EXT_ECP_ID) {
        mask = STATUS_BUSY | STATUS_NACK | STATUS_PERROR | STATUS_SELECT | STATUS_NFAULT;
        // All five lines are checked here: PError must be low, and the set STATUS_BUSY bit stands
        // for a low Busy line.
        value = STATUS_BUSY | STATUS_NACK | STATUS_SELECT | STATUS_NFAULT;
    } else {
        // XFlag high: the requested mode is supported.
        mask = STATUS_NACK | STATUS_SELECT;
        value = STATUS_NACK | STATUS_SELECT;
    }
    if (Wait_Lines(base, mask, value)) return NEGOTIATION_ACCEPTED;  // [5, 6]
    // A refusal shows the Select level opposite to the acceptance, so nibble mode, refused with
    // Select high, now expects it low, and the other modes expect it high.
    Terminate_1284(base, ext == EXT_NIBBLE ? 0 : 1);
    return NEGOTIATION_REFUSED;
}

// w carries the control value from step to step, so each write changes only the lines of its
// event. The fixed sleeps alone block the caller for more than five seconds, even with no printer
// attached.
int Negotiate_Ecp(DWORD base) {
    if (base == 0) return 0;
    BYTE w = Read_Control(base);
    w = (BYTE)(Control_Clear(w, CONTROL_DIRECTION | CONTROL_INIT) |
               CONTROL_SELECTIN);  // nInit low: reset
    Write_Control(base, w);
    SleepMs(5);
    w = (BYTE)(Control_Clear(w, CONTROL_SELECTIN) | CONTROL_INIT);
    Write_Control(base, w);
    SleepMs(5);
    w = (BYTE)(Control_Clear(w, CONTROL_STROBE | CONTROL_AUTOFD) | CONTROL_SELECTIN | CONTROL_INIT);
    Write_Control(base, w);
    // The nInit pulse above reset the printer; this gives it time to start up before it is asked
    // to negotiate.
    SleepMs(5000);
    LptWrite(base, LPT_DATA, EXT_ECP);
    SleepMs(1);
    w = (BYTE)(Control_Clear(w, CONTROL_SELECTIN) | CONTROL_AUTOFD);  // [1]
    Write_Control(base, w);
    if (!Poll_Status(base, STATUS_PERROR | STATUS_SELECT | STATUS_NFAULT, STATUS_NACK)) {
        return 0;  // [2]
    }
    w = (BYTE)(w | CONTROL_STROBE);  // [3]
    Write_Control(base, w);
    SleepMs(1);
    w = Control_Clear(w, CONTROL_STROBE | CONTROL_AUTOFD);  // [4]
    Write_Control(base, w);
    if (!Poll_Status(base, STATUS_SELECT | STATUS_NACK, STATUS_PERROR | STATUS_BUSY)) {
        // Refused: end the negotiation, as a refused nibble negotiation does, or the printer's
        // termination handshake would answer the next negotiation's first step.
        Terminate_1284(base, 1);
        return 0;  // [5, 6]
    }
    SleepMs(1);
    w = (BYTE)(w | CONTROL_AUTOFD);  // [30]
    Write_Control(base, w);
    return Poll_Status(base, STATUS_PERROR, 0);  // [31]
}

// Sends one command byte with a full strobe and Busy handshake. A base of 0 is stopped by the
// first Poll_Status, before any register is written. nAutoFd is still asserted on return.
int Set_Ecp_Channel(DWORD base, DWORD channel) {
    if (!Poll_Status(base, 0, STATUS_BUSY)) return 0;
    BYTE w = (BYTE)(Read_Control(base) | CONTROL_AUTOFD);  // a command byte follows
    Write_Control(base, w);
    LptWrite(base, LPT_DATA, (BYTE)((channel & 0xFF) | ECP_CHANNEL_COMMAND));
    w = (BYTE)(w | CONTROL_STROBE);  // [34]
    Write_Control(base, w);
    if (!Poll_Status(base, STATUS_BUSY, 0)) return 0;  // [35]
    SleepMs(1);
    w = Control_Clear(w, CONTROL_STROBE);  // [36]
    Write_Control(base, w);
    return Poll_Status(base, 0, STATUS_BUSY);  // [37]
}

int Fwd_to_Rev_Trans(DWORD base) {
    if (base == 0) return 0;
    // The port must be in a bidirectional mode with its direction reversed before nInit asks the
    // peripheral to drive the data lines, or both ends would drive them at once.
    LptWrite(base, LPT_ECR, ECR_BYTE);
    BYTE w = (BYTE)(Read_Control(base) | CONTROL_DIRECTION);
    Write_Control(base, w);
    w = (BYTE)(w | CONTROL_AUTOFD);  // [38]
    Write_Control(base, w);
    SleepMs(1);
    w = Control_Clear(w, CONTROL_INIT);  // [39] reverse request
    Write_Control(base, w);
    return Poll_Status(base, 0, STATUS_PERROR);  // [40]
}

// Expects nAutoFd asserted and nInit low, as Fwd_to_Rev_Trans leaves them, and restores nAutoFd
// after each byte so that calls can follow one another. The data is read before that restore,
// because the peripheral may then put out its next byte.
int Read_1284_Port(DWORD base, BYTE* byte) {
    if (base == 0) return 0;
    BYTE ctl = Read_Control(base);
    if (!Poll_Status(base, 0, STATUS_NACK)) return 0;         // [43]
    Write_Control(base, Control_Clear(ctl, CONTROL_AUTOFD));  // [44]
    if (!Poll_Status(base, STATUS_NACK, 0)) return 0;         // [45]
    *byte = LptRead(base, LPT_DATA);
    Write_Control(base, (BYTE)(ctl | CONTROL_AUTOFD));  // [46]
    return 1;
}

void Rev_to_Fwd_Trans(DWORD base) {
    if (base == 0) return;
    Write_Control(base, (BYTE)(Read_Control(base) | CONTROL_INIT));  // [47]
    // The results are ignored on purpose of order: the port goes back to standard mode even if the
    // peripheral stays silent, after about two seconds of polling.
    Poll_Status(base, STATUS_NACK, 0);                               // [49]
    Poll_Status(base, STATUS_PERROR, 0);
    LptWrite(base, LPT_ECR, ECR_STANDARD);
}

void Terminate_Ecp(DWORD base) {
    if (base == 0) return;
    BYTE w = (BYTE)(Control_Clear(Read_Control(base), CONTROL_AUTOFD) | CONTROL_SELECTIN);
    Write_Control(base, w);
    Write_Control(base, (BYTE)(w | CONTROL_AUTOFD));
    Write_Control(base, w);
}

// Gives the number of bytes stored, 0 when the channel could not be opened or sent nothing. A
// reply that breaks off gives the bytes read so far.
DWORD Read_Ecp_Channel(DWORD channel, DWORD base, BYTE* buffer, DWORD size) {
    if (buffer == 0 || size == 0 || base == 0) return 0;
    LptWrite(base, LPT_ECR, ECR_STANDARD);
    if (!Negotiate_Ecp(base)) return 0;
    if (!Set_Ecp_Channel(base, channel)) return 0;
    if (!Fwd_to_Rev_Trans(base)) {
        DebugOut(LPT_MSG_FWD_TO_REV_FAIL);
        return 0;
    }
    if (!Read_1284_Port(base, &buffer[0])) {
        DebugOut(LPT_MSG_READ_1284_FAIL);
        return 0;
    }
    // The first byte counts the whole reply, itself included; the buffer bounds it.
    DWORD n = 1;
    // A first byte of 5 with a size of 3 stores 3 bytes; a first byte of 0 or 1 stores just
    // itself.
    while (n < buffer[0] && n < size) {
        if (!Read_1284_Port(base, &buffer[n])) break;
        ++n;
    }
    Rev_to_Fwd_Trans(base);
    Terminate_Ecp(base);
    return n;
}

// A result of 1 means only that the transfer began: the peripheral may stop early, so callers go
// by *stored, which is set on every path.
int Read_Nibbles(DWORD base, BYTE* buffer, DWORD count, DWORD* stored) {
    *stored = 0;
    if (base == 0 || No_Reverse_Data(base)) return 0;
    BYTE ctl = Read_Control(base);
    // Negotiate_Port leaves nAutoFd asserted when the peripheral has nothing to send. After an
    // earlier read that ended normally it is released, and the next call goes straight on with the
    // loop.
    if (ctl & CONTROL_AUTOFD) {
        // Reverse idle: raise nAutoFd and wait for the peripheral to be ready to send.
        Write_Control(base, (BYTE)(Control_Clear(ctl, CONTROL_LINES) | CONTROL_INIT));
        if (!Wait_Lines(base, STATUS_NACK | STATUS_PERROR, STATUS_NACK)) return 0;
    }
    BYTE k = Control_Clear(ctl, CONTROL_LINES);
    DWORD n = 0;
    while (n < count) {
        Write_Control(base, k | CONTROL_INIT | CONTROL_AUTOFD);  // [7] host ready
        if (!Wait_Lines(base, STATUS_NACK, 0)) break;            // [9]
        // The nibble is valid only while nAck is low, so it is sampled before the host releases
        // nAutoFd.
        BYTE first = LptRead(base, LPT_STATUS);
        Write_Control(base, k | CONTROL_INIT);                   // [10]
        if (!Wait_Lines(base, STATUS_NACK, STATUS_NACK)) break;  // [11]
        Write_Control(base, k | CONTROL_INIT | CONTROL_AUTOFD);
        if (!Wait_Lines(base, STATUS_NACK, 0)) break;
        BYTE second = LptRead(base, LPT_STATUS);
        Write_Control(base, k | CONTROL_INIT);
        // Stored before the last wait, so a complete byte counts even if the peripheral never
        // raises nAck again.
        buffer[n++] = Combine_Nibbles(first, second);
        if (!Wait_Lines(base, STATUS_NACK, STATUS_NACK)) break;
        if (No_Reverse_Data(base)) break;
    }
    *stored = n;
    return 1;
}

BYTE Combine_Nibbles(BYTE first, BYTE second) {
    // The low nibble comes first: nibbles 0x1 and then 0x4 give 0x41.
    return (BYTE)(Nibble_Of(first) | (Nibble_Of(second) << 4));
}

// ---------------------------------------------------------------------------------------------
// Port level
// ---------------------------------------------------------------------------------------------

DWORD Negotiate_Port(ParallelPort* port, BYTE ext) {
    if (ext & EXT_ID_FLAG) port->IdRequested = LPT_ID_REQUESTED;
    DWORD result = Negotiate_1284(port->PortBase, ext);
    if (result != NEGOTIATION_ACCEPTED) {
        // Only an accepted negotiation leaves an ID request in force: a stale one would make
        // the next termination expect the wrong Select level.
        port->IdRequested = 0;
        port->StatusWord = CE_MODE;
        return result;
    }
    port->Mode = LPT_MODE_NIBBLE;
    if (No_Reverse_Data(port->PortBase)) {
        // Nothing to send: host ready, and the peripheral may signal data later.
        Write_Control(port->PortBase, (BYTE)(Read_Control(port->PortBase) | CONTROL_AUTOFD));
        Write_Control(port->PortBase, (BYTE)(Read_Control(port->PortBase) | CONTROL_AUTOFD));
    }
    port->StatusWord = 0;
    return NEGOTIATION_ACCEPTED;
}

void Terminate_Port(ParallelPort* port) {
    // Makes a second call harmless: a port already in compatibility mode gets no handshake.
    if (port->Mode == LPT_MODE_COMPATIBILITY) return;
    Terminate_1284(port->PortBase, port->IdRequested != LPT_ID_REQUESTED ? 1 : 0);
    port->IdRequested = 0;
    port->StatusWord = 0;
    port->Mode = LPT_MODE_COMPATIBILITY;
}

// The result is 1 even for a refusal; the outcome is in the port's StatusWord, Mode and DeviceId.
int Probe_Port(ParallelPort* port, int wantId) {
    DWORD result = Negotiate_Port(port, wantId ? EXT_NIBBLE_ID : EXT_NIBBLE);
    if (result != NEGOTIATION_ACCEPTED) {
        // Negotiate_1284 has already ended the refused attempt, so this keeps a later
        // Terminate_Port from running the handshake again.
        port->Mode = LPT_MODE_COMPATIBILITY;
    } else if (wantId) {
        Get_Device_Id(port);
    }
    return 1;
}

void Get_Device_Id(ParallelPort* port) {
    if (port->DeviceId != 0) return;
    DWORD base = port->PortBase;
    if (base == 0 || !Wait_Lines(base, STATUS_NFAULT, 0)) return;  // data available
    BYTE lengthBytes[2] = {0, 0};
    DWORD got = 0;
    Read_Nibbles(base, lengthBytes, 2, &got);
    // Big-endian, counting the two length bytes themselves.
    DWORD length = (DWORD)lengthBytes[0] * 256 + lengthBytes[1];
    // Also catches a failed read, which leaves both bytes 0. Bytes 0x01 and 0x2C give 300: 298 ID
    // bytes follow, in a block of 299.
    if (length < 2) return;
    // Room for the length - 2 ID bytes and a terminating 0; the read never asks for more,
    // whatever the peripheral sends afterwards.
    BYTE* id = static_cast<BYTE*>(AllocZeroed(length - 1));
    if (id == 0) return;
    port->DeviceId = id;
    Read_Nibbles(base, id, length - 2, &got);
    // The count actually read, which may be less than announced; the zeroed block still ends the
    // ID with a 0.
    port->DeviceIdLength = got;
    port->StatusWord = 0;
    Terminate_Port(port);
}
