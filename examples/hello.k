Print["Hello from the kernel"]
Print[StringJoin["2^10 + 1 = ", ToString[2^10 + 1]]]
