// Windows build only (x86-64, GNU assembler).
//
// NTSTATUS KmGuardedCall(NTSTATUS (*routine)(PVOID), PVOID context)
//
// Calls routine(context) inside a structured exception handling scope and
// returns what it returns, or the code of any exception raised while it runs
// (a fault on a bad user address, a failed probe, a raising Mm call). GCC has
// no __try, so the scope is written out here: the function's unwind data names
// __C_specific_handler (exported by the kernel; in user mode by ntdll, through
// msvcrt), and its scope table has one entry covering the call. Its filter
// stores the exception code in this frame and accepts every exception; the
// dispatcher then unwinds to this frame, restoring the nonvolatile registers
// the routine saved, and continues at the except path, which returns the
// stored code. (The code does not travel in rax: Windows passes it there to
// the target, Wine passes 0.)

        .text
        .p2align 4
        .globl  KmGuardedCall
        .def    KmGuardedCall; .scl 2; .type 32; .endef
        .seh_proc KmGuardedCall
KmGuardedCall:
        // 32 bytes of shadow space for the routine, 8 for the exception code;
        // rsp ends 16-byte aligned.
        subq    $40, %rsp
        .seh_stackalloc 40
        .seh_endprologue
        movq    %rcx, %rax
        movq    %rdx, %rcx
.Lscope_begin:
        call    *%rax
        // The unwound frame's pc is the return address: keep it inside the scope.
        nop
.Lscope_end:
        addq    $40, %rsp
        ret
.Lscope_except:
        movl    32(%rsp), %eax
        addq    $40, %rsp
        ret

        .seh_handler __C_specific_handler, @except
        .seh_handlerdata
        .long   1                       // scope entries
        .rva    .Lscope_begin
        .rva    .Lscope_end
        .rva    .Lscope_filter
        .rva    .Lscope_except
        .text
        .seh_endproc

// LONG filter(EXCEPTION_POINTERS* pointers, ULONG64 establisherFrame), called
// by __C_specific_handler while the stack still holds the faulting frames: a
// leaf that keeps pointers->ExceptionRecord->ExceptionCode in the guarded
// frame (establisherFrame is its rsp after the prologue) and answers
// EXCEPTION_EXECUTE_HANDLER.
        .p2align 4
.Lscope_filter:
        movq    (%rcx), %rax
        movl    (%rax), %eax
        movl    %eax, 32(%rdx)
        movl    $1, %eax
        ret
