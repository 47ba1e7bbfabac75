<main className="cart">
  <h1>Your cart</h1>
  <ul>
    {[
      { name: 'Linen shirt', price: 48 },
      { name: 'Canvas tote', price: 22 },
    ].map((item) => (
      <li key={item.name}>
        {item.name} <span>${item.price}</span>
      </li>
    ))}
  </ul>
  <p className="total">Total: $70</p>
  <button>Checkout</button>
</main>
