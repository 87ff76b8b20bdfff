// The filter in a column's header, by column: a multi-select list, the four
// URL lists, or a duration or size comparator, each in the funnel's popover.
import "./filters.css";

import { HeaderDurationComparatorFilter, HeaderSizeComparatorFilter } from "./HeaderComparatorFilters";
import { LIST_COLUMNS, ListColumnFilter } from "./HeaderListFilter";
import { HeaderUrlFilter } from "./HeaderUrlFilter";

// The filter control in a column's header, for the columns that have one;
// nothing for the others.
export function ColumnHeaderFilter({ columnKey }: { columnKey: string }) {
  if (columnKey === "url") return <HeaderUrlFilter />;
  if (columnKey === "duration") return <HeaderDurationComparatorFilter />;
  if (columnKey === "size") return <HeaderSizeComparatorFilter />;
  const column = LIST_COLUMNS[columnKey];
  return column ? <ListColumnFilter column={column} /> : null;
}
