// Module start and end.
