// The filter control in a column's header, for the columns that have one.
export function ColumnHeaderFilter(_props: { columnKey: string }) {
  return null;
}
