// The filters of the main screen: the pipeline over the loaded rows, the
// filter bar over the table, the column header filters and the facet side list.
export { useFilteredSessions, useIsFilterActive } from "./useFilteredSessions";
export { FilterBar } from "./FilterBar";
export { ColumnHeaderFilter } from "./ColumnHeaderFilter";
export { HeaderDurationComparatorFilter, HeaderSizeComparatorFilter } from "./HeaderComparatorFilters";
export { HeaderMultiSelectFilter } from "./HeaderListFilter";
export { HeaderUrlFilter } from "./HeaderUrlFilter";
export { FacetSidebar } from "./FacetSidebar";
export { isFilterActive } from "./filters";
