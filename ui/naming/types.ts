/** Subject name and summary of one analysed file. */
export interface NamingResult {
  name: string;
  summary: string;
}
