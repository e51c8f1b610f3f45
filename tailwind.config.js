/** @type {import('tailwindcss').Config} */
export default {
  content: ['./ui/**/*.{html,ts,tsx}'],
  theme: {
    extend: {},
  },
  plugins: [],
};
