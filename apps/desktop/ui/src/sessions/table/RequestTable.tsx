// The session table: the filtered rows in a virtual list.
export function RequestTable() {
  return null;
}
