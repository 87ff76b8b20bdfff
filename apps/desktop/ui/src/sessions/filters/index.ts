// The filters of the main screen: the pipeline over the loaded rows, the
// filter bar over the table, the column header filters and the facet side list.
export { useFilteredSessions, useIsFilterActive } from "./useFilteredSessions";
export { FilterBar } from "./FilterBar";
export {
  ColumnHeaderFilter,
  HeaderDurationComparatorFilter,
  HeaderMultiSelectFilter,
  HeaderSizeComparatorFilter,
  HeaderUrlFilter,
} from "./ColumnHeaderFilter";
export { FacetSidebar } from "./FacetSidebar";
export { isFilterActive } from "./filters";
