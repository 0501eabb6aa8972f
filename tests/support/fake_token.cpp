// Scripted fake token (filled in by the frame work).
